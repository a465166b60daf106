/*
 * Runs the selecting grip road for one frame: it opens the image, settles the workspace, collects
 * candidate grips over the detections, chooses one and outlines them all. The selecting helpers
 * share args and hooks and must run in this order. The crop from settle_frame feeds the
 * collection, and the collection's foreground mask feeds the choice.
 */
#include "detectors/ladrune.h"

#include <chrono>

#include "core/pyformat.h"
#include "core/sink.h"

namespace zorvex::ladrune {

selecting::PoseResult find_grip_pose(Params& args, const cv::Mat& given, bool has_depth,
                                     const selecting::DetectionSource& detections,
                                     const selecting::FrameHooks& hooks) {
  print_line("---------------------------->>>>>>>>>> Find Grip Pose");
  // Timing starts before the frame is opened, so the reported runtime covers the whole road.
  const auto t = std::chrono::steady_clock::now();
  const cv::Mat im = selecting::open_frame(args, given, has_depth, hooks);
  selecting::PoseResult out;
  out.crop_rect = selecting::settle_frame(args, selecting::Collect::Selecting, im.rows, im.cols, hooks);
  selecting::Candidates rets = selecting::collect_for_frame(args, selecting::Collect::Selecting, im,
                                                            out.crop_rect, detections, hooks);
  out.im = rets.im;
  out.grips = std::move(rets.grips);
  // With no grips the result goes back unfound, with no selection, no outlines and no runtime
  // line.
  if (out.grips.empty()) return out;
  out.selection = selecting::choose_for_frame(args, out.grips, rets.fg_mask, hooks);
  out.found = true;
  // Every grip is drawn, not only the chosen one; the selection decides how each is outlined.
  selecting::draw_outlines(out.im, out.grips, out.selection, args.get_line_thickness("line_thick"));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  print_line("Runtime: " + format_fixed(elapsed, 3) + " s");
  return out;
}

}  // namespace zorvex::ladrune
