#include "detectors/ladrune.h"

#include <chrono>

#include "core/pyformat.h"
#include "core/sink.h"

namespace zorvex::ladrune {

PoseResult find_grip_pose(Params& args, const cv::Mat& im, bool has_depth,
                          const selecting::DetectionSource& detections,
                          const selecting::FrameHooks& hooks) {
  print_line("---------------------------->>>>>>>>>> Find Grip Pose");
  const auto t = std::chrono::steady_clock::now();
  const std::array<int, 4> crop =
      selecting::settle_frame(args, selecting::Collect::Selecting, has_depth, im.rows, im.cols, hooks);
  selecting::Candidates rets = selecting::collect(args, selecting::Collect::Selecting, im, crop, detections);
  PoseResult out;
  out.im = rets.im;
  out.grips = std::move(rets.grips);
  if (out.grips.empty()) return out;

  std::vector<std::array<double, 2>> centers;
  std::vector<std::vector<search::PointD>> plates;
  for (const auto& g : out.grips) {
    centers.push_back({g.pose.x_c, g.pose.y_c});
    plates.push_back({g.plates[0], g.plates[1]});
  }
  args.get_bool("have_depth");  // the depth image goes along only when there is one; unread
  out.selection = selecting::select_pose(args, centers, rets.fg_mask, plates);
  out.found = true;
  selecting::draw_outlines(out.im, out.grips, out.selection,
                           static_cast<int>(args.get_int_in("line_thick", -(1 << 30), 1 << 30)));
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  print_line("Runtime: " + format_fixed(elapsed, 3) + " s");
  return out;
}

}  // namespace zorvex::ladrune
