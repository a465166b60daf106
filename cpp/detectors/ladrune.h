#pragma once
// Selecting multi-pose grip detector ("ladrune"): up to npose grips across
// every detected region of a frame, one of them chosen.
//
// The host hands the frame and its instance detections. The road writes
// have_depth, wcenter (and out_steps with step images on) into the parameter
// set and the workspace onto the detector, collects the grips of every region
// that passes the score and workspace gates (searched on the whole frame,
// each region cut to the workspace), chooses one by nearness to the
// workspace centre and freedom of its plates, and draws every grip: red the
// chosen one, magenta those whose plates touch an object, green the rest.
#include <opencv2/core.hpp>

#include "core/params.h"
#include "detectors/selecting_grips.h"

namespace zorvex::ladrune {

// Keys: crop_rect, crop_im, show_steps, out_steps, line_thick, have_depth and
// those of selecting::collect and selecting::select_pose. The drawing is the
// candidate collection's, with every grip outlined.
selecting::PoseResult find_grip_pose(Params& args, const cv::Mat& im, bool has_depth,
                                     const selecting::DetectionSource& detections,
                                     const selecting::FrameHooks& hooks = {});

}  // namespace zorvex::ladrune
