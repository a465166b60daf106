#pragma once
// A grip from two plate points of an RGB-D frame: the depth patch between
// the plates, about one plate size high, cut from the frame padded to an odd
// square and turned so that the plate line runs along a row (or, without
// turning, an axis-aligned box of the frame itself).
#include <array>
#include <optional>

#include "platform/velcor/rgbd.h"
#include "pose/grip.h"

namespace zorvex {

// pts: the two plate points (x, y), left plate first. grip_h: the plate size
// (the patch spans twice int(grip_h / 2) rows). angle: None derives it from
// the points. The frame is only read. With turning on, the padded and the
// turned frame are shown (through the display hook) as "rgbd_pad" and
// "rgbd_rot" with the plate segment drawn.
//
// The patch spans the columns between the smaller and the larger column of
// the two (turned) points, whichever comes first, and every fractional bound
// is truncated toward zero; the frame's crop clamps bounds to the frame.
GripPtr get_grip_from_rgbd(const velcor::RGBD& rgbd, const std::array<PointN, 2>& pts, Num grip_h,
                           std::optional<Num> angle = std::nullopt, bool rotate = true);

}  // namespace zorvex
