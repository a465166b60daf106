#pragma once
// Cropping multi-pose grip detector ("quensa"): the selecting detector's
// search and choice on the frame cut to its workspace.
//
// The detections (made by the host's instance detector on the whole frame)
// are moved into the cut; every region whose score passes is marked, painted
// and searched where it lies inside the cut, and the grips come back in frame
// pixels. The chosen grip is drawn red on a full-size copy of the frame with
// the cut's drawing pasted in and the workspace framed.
#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "core/params.h"
#include "detectors/selecting_grips.h"

namespace zorvex::quensa {

// The frame-size foreground mask: the cut's mask placed at the workspace.
cv::Mat frame_mask(const cv::Mat& cut_mask, const std::array<int, 4>& crop_rect, int height, int width);

// Keys: crop_rect, crop_im, show_steps, out_steps, line_thick, have_depth and
// those of selecting::collect and selecting::select_pose. The drawing is
// full-size, or the cut's alone when nothing was found.
selecting::PoseResult find_grip_pose(Params& args, const cv::Mat& im, bool has_depth,
                                     const selecting::DetectionSource& detections,
                                     const selecting::FrameHooks& hooks = {});

}  // namespace zorvex::quensa
