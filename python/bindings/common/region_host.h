#pragma once
// Host glue of the region detectors: the road's hooks over the detector
// object and its parameter mapping, the road's result as the host sees it,
// and the processing utilities taken over into a module.
#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "common/toolkit.h"
#include "search/region_road.h"

namespace zorvex::py {

namespace pyb = pybind11;

// classes: args['classes'] as text ("" for an entry that is not);
// take_crop_rect and whole_image: crop_rect_hooks. Each takes the lock;
// the hooks hold `self` and `params` (drop them with the lock held).
void set_road_hooks(search::RoadHooks& hooks, const pyb::object& self,
                    const std::shared_ptr<PyParams>& params);

// {"im": drawing, "params": (scores, grip_centers, thetas, grip_widths)};
// thetas are ints when the angles are whole.
pyb::dict road_result(const search::RoadResult& res);

// An angle (or any number given as an int or a real) as the host reads it.
pyb::object number_of(double v, bool is_int);

// A number a host's own search returned, kept as the host gave it: integers
// (Python's, numpy's, bools) stay whole, reals keep their fraction. Anything
// else raises TypeError, as the host's own arithmetic would.
Number host_number(pyb::handle v);
// The four (row, column) corners of a grip rectangle a host's search
// returned, made whole pixels (fraction truncated) for drawing; ValueError
// for fewer than four (corners past the fourth are not read).
std::array<search::Point, 4> host_corners(pyb::handle rect);

// The processing utilities of the region detectors, taken over into `m`'s
// namespace (their public names, the array library, OpenCV and math among them).
void take_over_proc_utils(pyb::module_& m);

}  // namespace zorvex::py
