#pragma once
// Host glue of the region detectors: the road's hooks over the detector
// object and its parameter mapping, a host's own region search, one frame
// of the road run for the host and its result as the host sees it, and the
// processing utilities taken over into a module.
#include <pybind11/pybind11.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/detections.h"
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

// A host's replacement `method` of a region road's find_grip_loc (a null
// object while the detector's own search is in place: `hook` stays unset),
// put in `hook`. The road's call takes the interpreter lock and hands the
// method its arguments through `call(method, args...)`; the result must hold
// three items, the third the region mask (read into the grip's `mask`);
// unless the first is None the grip is `found` and `read(grip, items)` takes
// its pose(s) and corners from the items.
template <class Grip, class... Args, class Call, class Read>
void set_host_search(std::function<Grip(Args...)>& hook, pyb::object method, Call call, Read read) {
  if (!method) return;
  hook = [method, call, read](Args... args) {
    pyb::gil_scoped_acquire gil;
    const pyb::tuple res(call(method, args...));
    if (res.size() != 3) throw std::invalid_argument("find_grip_loc must return three items");
    Grip g;
    g.mask = mask_from(res[2], "the region mask");
    if (res[0].is_none()) return g;
    g.found = true;
    read(g, res);
    return g;
  };
}

// One frame of a region road as its host asks for it: the shared hooks over
// `self` and its parameter set put in `hooks` (which already carries the
// region search), `road(params, frame, hooks, {})` run with the interpreter
// lock released, and its result as the host sees it (road_result). The frame
// (its detections among them) goes to the road as the binding read it.
template <class Road, class Frame, class Hooks>
pyb::dict run_region_road(Road road, const pyb::object& self, const std::shared_ptr<PyParams>& params,
                          const Frame& frame, Hooks& hooks) {
  set_road_hooks(hooks, self, params);
  search::RoadResult res;
  {
    pyb::gil_scoped_release nogil;
    res = road(*params, frame, hooks, search::DepthMaskFn());
  }
  return road_result(res);
}

// An angle (or any number given as an int or a real) as the host reads it.
pyb::object number_of(double v, bool is_int);

// A number a host's own search returned, kept as the host gave it: integers
// (Python's, numpy's, bools) stay whole, reals keep their fraction. Anything
// else raises TypeError, as the host's own arithmetic would.
Number host_number(pyb::handle v);
// A (row, column) point a host returned, each coordinate read by host_number.
search::PointD host_point(pyb::handle p);
// The first N items of the host's sequence `seq`, each read by `read`;
// ValueError `too_few` for fewer (items past the Nth are not read).
template <size_t N, class Read>
auto host_points(pyb::handle seq, Read read, const char* too_few) {
  std::array<decltype(read(pyb::handle())), N> out{};
  size_t k = 0;
  for (auto item : seq) {
    if (k == N) break;
    out[k++] = read(item);
  }
  if (k < N) throw std::invalid_argument(too_few);
  return out;
}
// The four (row, column) corners of a grip rectangle a host's search
// returned, made whole pixels (fraction truncated) for drawing; ValueError
// for fewer than four (corners past the fourth are not read).
std::array<search::Point, 4> host_corners(pyb::handle rect);

// The processing utilities of the region detectors, taken over into `m`'s
// namespace (their public names, the array library, OpenCV and math among them).
void take_over_proc_utils(pyb::module_& m);

}  // namespace zorvex::py
