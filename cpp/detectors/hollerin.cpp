/*
 * Builds the angle sweep from angle_step and runs the edge-pair grip search over one RGB-D frame,
 * either serially or on a worker pool that is started here first. finder_angles feeds
 * find_grip_candidates_from_edges, and an empty search result is reported and turned into nullopt.
 */
#include "detectors/hollerin.h"

#include "core/errors.h"
#include "core/pool.h"
#include "core/sink.h"

namespace zorvex::hollerin {

AngleList finder_angles(const Params& args) {
  const Number step = args.get_number("angle_step");
  // The sweep is built before the type check, so any error edge_pair_angles raises for the step
  // comes ahead of the TypeError below.
  AngleList angles = search::edge_pair_angles(step.value, step.is_int, "angle_step");
  // The sweep steps by whole degrees: a real step (45.0 too) is refused as
  // the host's integer range refuses it.
  if (!step.is_int) throw TypeError("'float' object cannot be interpreted as an integer (angle_step)");
  return angles;
}

std::optional<std::vector<GripPtr>> find_grip_candidates_from_edges(const velcor::RGBD& rgbd,
                                                                    const Params& args,
                                                                    bool use_ray) {
  // On the serial path workers stays 0, and find_grip_candidates receives that 0.
  int workers = 0;
  if (use_ray) {
    // The pool gets at most kMaxPoolCpus workers and is initialised before the search that uses
    // them.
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
