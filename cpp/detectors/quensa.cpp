/*
 * Runs the cropping grip search on one frame: the frame is opened through the hooks, the workspace
 * rectangle is settled, the frame is cut to it, and grip candidates are collected inside the cut.
 * When any are found, one is chosen against a frame-size foreground mask, and the drawing becomes
 * a full-size copy of the frame with the cut's drawing pasted in, the workspace framed red and the
 * grips outlined. When none are found, the drawing is the cut's alone, found stays false and no
 * runtime line is printed.
 */
#include "detectors/quensa.h"

#include <chrono>

#include <opencv2/imgproc.hpp>

#include "core/pyformat.h"
#include "core/sink.h"

namespace zorvex::quensa {

cv::Mat frame_mask(const cv::Mat& cut_mask, const std::array<int, 4>& crop_rect, int height, int width) {
  cv::Mat out = cv::Mat::zeros(height, width, CV_8U);
  // crop_rect is (top, left, bottom, right) but cv::Rect takes (x, y, width, height), so rows and
  // columns swap: {10, 20, 50, 80} gives Rect(20, 10, 60, 40); the assert needs the cut mask to be
  // exactly that size.
  const cv::Rect roi(crop_rect[1], crop_rect[0], crop_rect[3] - crop_rect[1], crop_rect[2] - crop_rect[0]);
  CV_Assert(roi.size() == cut_mask.size());
  cut_mask.copyTo(out(roi));
  return out;
}

selecting::PoseResult find_grip_pose(Params& args, const cv::Mat& given, bool has_depth,
                                     const selecting::DetectionSource& detections,
                                     const selecting::FrameHooks& hooks) {
  print_line("---------------------------->>>>>>>>>> Find Grip Pose");
  const auto t = std::chrono::steady_clock::now();
  const cv::Mat im = selecting::open_frame(args, given, has_depth, hooks);
  selecting::PoseResult out;
  out.crop_rect = selecting::settle_frame(args, selecting::Collect::Cropping, im.rows, im.cols, hooks);
  const auto& c = out.crop_rect;
  const cv::Mat cut = im(cv::Range(c[0], c[2]), cv::Range(c[1], c[3]));
  selecting::Candidates rets =
      selecting::collect_for_frame(args, selecting::Collect::Cropping, cut, c, detections, hooks);
  out.grips = std::move(rets.grips);
  if (out.grips.empty()) {
    out.im = rets.im;
    return out;
  }

  out.selection =
      selecting::choose_for_frame(args, out.grips, frame_mask(rets.fg_mask, c, im.rows, im.cols), hooks);
  out.found = true;

  // The cut's drawing pasted into a copy of the frame, the workspace framed, the grips outlined.
  out.im = im.clone();
  rets.im.copyTo(out.im(cv::Range(c[0], c[2]), cv::Range(c[1], c[3])));
  const int thick = args.get_line_thickness("line_thick");
  cv::rectangle(out.im, cv::Point(c[1], c[0]), cv::Point(c[3], c[2]), cv::Scalar(0, 0, 255), thick);
  selecting::draw_outlines(out.im, out.grips, out.selection, thick);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  print_line("Runtime: " + format_fixed(elapsed, 3) + " s");
  return out;
}

}  // namespace zorvex::quensa
