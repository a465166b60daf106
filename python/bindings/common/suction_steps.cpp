/*
 * Lets host replacements stand in for the depth-variance suction steps. suction_steps wraps each
 * replaced method in a C++ callable that takes the interpreter lock, passes matrices as host
 * arrays, calls the method and reads its result back into the library's form. All callables of one
 * Steps share a single HostArrays, so a matrix passed to several steps is converted only once.
 * Returned maps, points and tuples are checked for count, size and range, and anything else raises
 * ValueError or out_of_range.
 */
#include "common/suction_steps.h"

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/pose_host.h"
#include "common/region_host.h"
#include "common/toolkit.h"

namespace zorvex::py {

namespace {

// This compares identity, not content: two headers over the same buffer with the same size, type
// and row step match, while a smaller sub-region starting at the same address does not.
bool same_matrix(const cv::Mat& a, const cv::Mat& b) {
  return a.data == b.data && a.size() == b.size() && a.type() == b.type() && a.step[0] == b.step[0];
}

// Exactly `n` items of a result the host returned, or ValueError naming what it must give.
pyb::tuple items_of(const pyb::object& r, size_t n, const char* must_give) {
  // Only a tuple or a list is accepted, so a generator or a numpy array of the right length is
  // still refused.
  if (!pyb::isinstance<pyb::tuple>(r) && !pyb::isinstance<pyb::list>(r))
    throw std::invalid_argument(must_give);
  pyb::tuple t = pyb::tuple(r);
  if (t.size() != n) throw std::invalid_argument(must_give);
  return t;
}

// A map the host returned, as its own double-precision copy of `size`.
cv::Mat double_map(pyb::handle obj, const char* what, cv::Size size, const char* must_give) {
  // The clone gives the map its own memory, so it outlives a host array it may have been a view
  // of. A float32 map of the right size is then widened to CV_64F; a map of another size is
  // refused.
  cv::Mat m = mat_from(obj, false, what).clone();
  if (m.dims != 2 || m.channels() != 1 || m.size() != size) throw std::invalid_argument(must_give);
  if (m.type() != CV_64FC1) m.convertTo(m, CV_64F);
  return m;
}

// The three maps of `size` a host step returned, as double-precision copies
// put in the `fields` of a new Out (`names`: what the host calls them, in
// order); ValueError `must_give` for anything else.
template <class Out>
Out three_maps(const pyb::object& r, const std::array<cv::Mat Out::*, 3>& fields,
               const std::array<const char*, 3>& names, cv::Size size, const char* must_give) {
  const pyb::tuple t = items_of(r, 3, must_give);
  Out out;
  for (size_t k = 0; k < 3; ++k) out.*fields[k] = double_map(t[k], names[k], size, must_give);
  return out;
}

// A pixel (row, column) the host returned.
fenwold::Point point_of(pyb::handle obj, const char* what) {
  // The message is a std::string temporary that lives until items_of returns, which covers every
  // use of its pointer.
  const pyb::tuple p = items_of(pyb::reinterpret_borrow<pyb::object>(obj), 2,
                                (std::string(what) + " must be a pair (row, column)").c_str());
  const std::int64_t row = index_from(p[0], what), col = index_from(p[1], what);
  // Both coordinates are read as 64-bit indices and must fit in an int to become a Point, so
  // (3000000000, 0) is refused here.
  constexpr std::int64_t lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  if (row < lo || row > hi || col < lo || col > hi)
    throw std::out_of_range(std::string(what) + " lies outside every frame");
  return {static_cast<int>(row), static_cast<int>(col)};
}

}  // namespace

void HostArrays::give(const cv::Mat& m, pyb::object obj) { entries_.push_back({m, std::move(obj)}); }

pyb::object HostArrays::of(const cv::Mat& m) {
  // This is a linear search over what the current call has seen. A miss copies the matrix with
  // to_array and remembers the copy, so the next step given the same matrix gets the same host
  // array.
  for (const Entry& e : entries_)
    if (same_matrix(e.mat, m)) return e.obj;
  pyb::object obj = to_array(m);
  entries_.push_back({m, obj});
  return obj;
}

pyb::tuple pixel_pair(const fenwold::PixelList& loc) {
  const auto n = static_cast<pyb::ssize_t>(loc.size());
  pyb::array_t<std::int64_t> rows(n), cols(n);
  std::copy(loc.rows.begin(), loc.rows.end(), rows.mutable_data());
  std::copy(loc.cols.begin(), loc.cols.end(), cols.mutable_data());
  return pyb::make_tuple(rows, cols);
}

fenwold::Steps suction_steps(const pyb::object& self, const OwnMethods& own, std::shared_ptr<HostArrays> arrays) {
  // A null arrays gets a fresh cache, and every step made below still shares it because each
  // lambda captures the same pointer.
  if (!arrays) arrays = std::make_shared<HostArrays>();
  fenwold::Steps steps;
  // A step is filled only when own reports a replacement on self; the other steps stay empty.
  if (pyb::object m = own.override_of(self, "calc_depth_var_scale")) {
    steps.depth_var_scale = [m, arrays](const cv::Mat& depth_crop, const Number& scale, const Number& nb_radius) {
      pyb::gil_scoped_acquire gil;
      constexpr const char* kGive = "calc_depth_var_scale must give (var_depth, a_array, b_array)";
      return three_maps<search::PlaneFit>(
          m(arrays->of(depth_crop), number_of(scale.value, scale.is_int), number_of(nb_radius.value, nb_radius.is_int)),
          {&search::PlaneFit::var_depth, &search::PlaneFit::a, &search::PlaneFit::b},
          {"var_depth", "a_array", "b_array"}, depth_crop.size(), kGive);
    };
  }
  if (pyb::object m = own.override_of(self, "calc_depth_var")) {
    steps.depth_var = [m, arrays](const cv::Mat& depth_crop) {
      pyb::gil_scoped_acquire gil;
      constexpr const char* kGive = "calc_depth_var must give (prob_map, a_array, b_array) of the depth crop's size";
      return three_maps<fenwold::Flatness>(m(arrays->of(depth_crop)),
                                           {&fenwold::Flatness::prob_map, &fenwold::Flatness::a, &fenwold::Flatness::b},
                                           {"prob_map", "a_array", "b_array"}, depth_crop.size(), kGive);
    };
  }
  if (pyb::object m = own.override_of(self, "find_suction_loc")) {
    steps.suction_loc = [m, arrays](const cv::Mat& prob_map, const cv::Mat& depth, const fenwold::PixelList& loc) {
      pyb::gil_scoped_acquire gil;
      return point_of(m(arrays->of(prob_map), arrays->of(depth), pixel_pair(loc)), "the pickup point");
    };
  }
  if (pyb::object m = own.override_of(self, "find_valid_suction")) {
    steps.valid_suction = [m, arrays](const cv::Mat& depth, const cv::Mat& prob_map, const fenwold::PixelList& loc1,
                                      const fenwold::PixelList& loc1_erode) {
      pyb::gil_scoped_acquire gil;
      const pyb::tuple r = items_of(m(arrays->of(depth), arrays->of(prob_map), pixel_pair(loc1), pixel_pair(loc1_erode)),
                                    2, "find_valid_suction must give (point, message)");
      fenwold::SuctionCheck sc;
      // The message is whatever str() makes of the second item, so any object is accepted there.
      sc.msg = pyb::str(r[1]).cast<std::string>();
      // A None point leaves found false and point at its default, while the message is still kept.
      if (!r[0].is_none()) {
        sc.found = true;
        sc.point = point_of(r[0], "the pickup point");
        // the callers read the frame's maps there
        if (sc.point.row < 0 || sc.point.col < 0 || sc.point.row >= prob_map.rows || sc.point.col >= prob_map.cols)
          throw std::out_of_range("the pickup point lies outside the frame");
      }
      return sc;
    };
  }
  return steps;
}

}  // namespace zorvex::py
