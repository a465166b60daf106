#pragma once
// Edge-pair grip proposal ("hollerin"): grip candidates with their classifier
// patches from the depth edges of one RGB-D frame, over a sweep of angles.
//
// The frame's workspace crop is padded to an odd square with its gradient
// band mask, the edge-pair search (search/edge_pair.h) runs over the angle
// list 0, s, 2s, ... below 180 + s (s = angle_step), serially or with the
// list cut into min(processors, 12) consecutive parts on the worker pool,
// and the grips are moved into frame pixels; those whose two plate points
// both lie in the workspace are kept, in search order.
//
// Parameters are read from the caller's set at the start of a call (the
// search keys through search::edge_pair_config); nothing is written into it.
// Lines printed: "Ray processing with %d cpus ... " on the pool path, and
// "No grip candidates found ..." when nothing is kept. May run with the
// host's interpreter lock released.
#include <optional>
#include <vector>

#include "core/params.h"
#include "platform/velcor/rgbd.h"
#include "pose/grip.h"
#include "search/edge_pair.h"

namespace zorvex::hollerin {

// The most workers the pool path uses.
inline constexpr int kMaxPoolCpus = 12;

// The sweep of angle_step, a whole number of degrees: steps that are not
// positive or give too many angles raise ValueError, a real step TypeError.
AngleList finder_angles(const Params& args);

// The whole proposal; nullopt (after the message) when no grip is kept.
std::optional<std::vector<GripPtr>> find_grip_candidates_from_edges(const velcor::RGBD& rgbd,
                                                                    const Params& args,
                                                                    bool use_ray);

}  // namespace zorvex::hollerin
