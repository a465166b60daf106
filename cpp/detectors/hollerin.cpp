#include "detectors/hollerin.h"

#include "core/pool.h"
#include "core/sink.h"

namespace zorvex::hollerin {

AngleList finder_angles(const Params& args) {
  const Number step = args.get_number("angle_step");
  return search::edge_pair_angles(step.value, step.is_int, "angle_step");
}

std::vector<GripPtr> find_grip_pts(const Params& args, const velcor::RGBD& rgbd_pad,
                                   const cv::Mat& pad_mask, const std::vector<double>& angles,
                                   bool integral_angles, int pad_x, int pad_y, PointXY center) {
  search::EdgePairConfig cfg = search::edge_pair_config(args);
  cfg.integral_angles = integral_angles;
  return search::find_grip_pts(cfg, rgbd_pad, pad_mask, angles, {pad_x, pad_y, center}).grips;
}

std::optional<std::vector<GripPtr>> find_grip_candidates_from_edges(const velcor::RGBD& rgbd,
                                                                    const Params& args,
                                                                    bool use_ray) {
  int workers = 0;
  if (use_ray) {
    workers = pool::capped_cpu_count(kMaxPoolCpus);
    pool::init(workers);
    print_line("Ray processing with " + std::to_string(workers) + " cpus ... ");
  }
  const search::EdgePairConfig cfg = search::edge_pair_config(args);
  const AngleList angles = finder_angles(args);
  std::vector<GripPtr> grips = search::find_grip_candidates(rgbd, cfg, angles, workers);
  if (grips.empty()) {
    print_line("No grip candidates found ...");
    return std::nullopt;
  }
  return grips;
}

}  // namespace zorvex::hollerin
