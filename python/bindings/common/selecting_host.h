#pragma once
// Host side shared by the selecting and cropping multi-pose grip detectors
// (zorvex.processing.ladrune and .quensa): the detections read through the
// host, the result forms and the bound methods both classes carry.
#include <array>
#include <memory>

#include "common/host_methods.h"
#include "common/region_host.h"
#include "common/toolkit.h"
#include "detectors/selecting_grips.h"

namespace zorvex::py {

// The per-class detections of `detect_rets`, read lazily with the
// interpreter lock taken: "boxes" then "masks" at open(), entry j of both at
// entry(j), a mask when its row gets that far (2-D, converted to 8 bits).
selecting::DetectionSource detection_source(pyb::object detect_rets);

// Which coordinates were moved by a real offset (a box origin or crop origin
// the host gave as reals): those the host gets as reals.
struct Reals {
  bool row = false;
  bool col = false;
};

// (x_c, y_c, width, grip_h, angle) as the host sees it: whole pixels as ints,
// grip_h as the parameter set holds it, the angle as the sweep holds it.
pyb::tuple pose_tuple(const selecting::GripPose& p, Reals reals = {});
// A point (row, column) of whole pixels as a pair of ints.
pyb::tuple point_tuple(const search::PointD& p, Reals reals = {});

// The three parallel lists of a region search or a collection: poses,
// rectangles (lists of four points) and plate pairs (lists of two points).
struct GripLists {
  pyb::list poses, rects, plats;
};
GripLists grip_lists(const std::vector<selecting::RegionGrip>& grips, Reals reals = {});

// The candidate mapping: "im", "grip_poses", "rects", "grip_plats", "fg_mask".
pyb::dict candidate_mapping(const selecting::Candidates& c);

// The detector's workspace self.crop_rect as four whole numbers.
std::array<int, 4> crop_rect_of(pyb::handle self);

// Hooks of the frame roads: self.crop_rect recorded, args['wcenter'] written
// as ints; the parameter set is found at its first use.
selecting::FrameHooks frame_hooks(const pyb::object& self, std::function<std::shared_ptr<PyParams>()> params);

// A foreground mask a host hands in: 2-D, any element type, non-zero pixels
// becoming 255 (8 bits).
cv::Mat foreground_of(pyb::handle obj);

// select_pose(self, grip_poses, fg_mask, grip_plats, depth=None).
pyb::object select_pose_method(pyb::args args, pyb::kwargs kwargs);

// find_grip_loc(self, in_mask, ind, box_org). With a `crop_owner`, the
// (top, left) of its crop_rect is added to every point found (read only then).
// A box or crop origin given as reals keeps its fractions, and the
// coordinates it moves come back as reals.
pyb::object find_grip_loc_call(const std::shared_ptr<PyParams>& params, pyb::object in_mask,
                               pyb::handle ind, pyb::handle box_org, pyb::handle crop_owner = {});

// What the frame roads and the collection need to know of a module's class:
// how it collects, which methods are its own (a host's replacement of
// find_grip_loc, find_grip_pose_candidates or select_pose is then called
// through the object), and whether it writes its parameter set with
// args.update({key: value}) rather than by item.
struct SelectingClass {
  selecting::Collect mode;
  const OwnMethods* own;
  bool writes_by_update = false;
};

// The candidate collection on self (its args and crop_rect), the picture and
// the detections, with the interpreter lock released: the candidate mapping.
// A host's replacement of find_grip_loc is called for every region searched,
// and its very entries fill the lists.
pyb::dict run_collection(const SelectingClass& cls, pyb::handle self, pyb::handle org_im,
                         pyb::object detect_rets);

// The frame road of a detector run on self, inputs["im"] (and whether inputs
// holds "depth") and the detections, with the interpreter lock released;
// returns {"im": drawing, "pose": the chosen pose tuple or None}.
using FrameRoad = selecting::PoseResult (*)(Params&, const cv::Mat&, bool,
                                            const selecting::DetectionSource&,
                                            const selecting::FrameHooks&);
// The candidates and the selection come from the object's own
// find_grip_pose_candidates and select_pose when a host replaced them
// (find_grip_pose_candidates(im or its cut, detect_rets) read back as the
// candidate mapping; select_pose(grip_poses, fg_mask, grip_plats[, depth])
// read back for "best" and "removes"); "pose" is then the very entry of the
// candidates' "grip_poses".
pyb::dict run_frame_road(const SelectingClass& cls, FrameRoad road, const pyb::object& self,
                         const pyb::object& inputs, pyb::object detect_rets);

}  // namespace zorvex::py
