#pragma once
// Host glue of the region detectors: the road's hooks over the detector
// object and its parameter mapping, the road's result as the host sees it,
// the parameter loaders and the processing utilities taken over into a module.
#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/toolkit.h"
#include "search/region_road.h"

namespace zorvex::py {

namespace pyb = pybind11;

// A workspace taker: self.crop_rect = args['crop_rect'] as given, which it
// returns as a value (None when it is not numbers: refused only where the
// workspace is used), and a workspace recorder: self.crop_rect = (top, left,
// bottom, right). Both take the lock.
std::function<Value()> crop_rect_taker(const pyb::object& self, const std::shared_ptr<PyParams>& params);
std::function<void(const std::array<int, 4>&)> crop_rect_recorder(const pyb::object& self);

// classes: args['classes'] as text ("" for an entry that is not);
// take_crop_rect: self.crop_rect = args['crop_rect'] as given;
// whole_image: self.crop_rect = (0, 0, height, width). Each takes the lock;
// the hooks hold `self` and `params` (drop them with the lock held).
void set_road_hooks(search::RoadHooks& hooks, const pyb::object& self,
                    const std::shared_ptr<PyParams>& params);

// {"im": drawing, "params": (scores, grip_centers, thetas, grip_widths)};
// thetas are ints when the angles are whole.
pyb::dict road_result(const search::RoadResult& res);

// An angle (or any number given as an int or a real) as the host reads it.
pyb::object number_of(double v, bool is_int);

// load_params(args) / __int__(args): the detector keeps the very mapping as self.args.
pyb::object load_params_as(const Signature& sig, const pyb::args& args, const pyb::kwargs& kwargs);

// The processing utilities of the region detectors, taken over into `m`'s namespace.
void take_over_proc_utils(pyb::module_& m);


}  // namespace zorvex::py
