/*
 * Joins a region road to its Python host. set_road_hooks fills the road's class-name and workspace
 * hooks from the parameter mapping and the detector object. The host_* readers turn what a host's
 * own search returned into C++ numbers, points and corners. road_result turns the road's result
 * back into Python lists. Every hook takes the lock itself because the road runs with it released.
 */
#include "common/region_host.h"

#include "common/region_detections.h"

namespace zorvex::py {

void set_road_hooks(search::RoadHooks& hooks, const pyb::object& self,
                    const std::shared_ptr<PyParams>& params) {
  hooks.classes = [params] {
    pyb::gil_scoped_acquire gil;
    std::vector<std::string> out;
    // args['classes'] is read afresh on each call of the hook.
    for (auto c : params->raw("classes"))
      out.push_back(pyb::isinstance<pyb::str>(c) ? c.cast<std::string>() : std::string());
    return out;
  };
  const CropRectHooks record = crop_rect_hooks(self, params);
  hooks.take_crop_rect = record.take;
  hooks.whole_image = record.whole_image;
}

pyb::object number_of(double v, bool is_int) {
  // The cast truncates toward zero.
  if (is_int) return pyb::int_(static_cast<long long>(v));
  return pyb::float_(v);
}

Number host_number(pyb::handle v) {
  PyObject* o = v.ptr();
  // True for Python ints, bools and numpy integers; PyNumber_Index hands back a new reference,
  // hence the steal, and null means a Python error is set.
  if (PyIndex_Check(o)) {
    const pyb::object i = pyb::reinterpret_steal<pyb::object>(PyNumber_Index(o));
    if (!i) throw pyb::error_already_set();
    const long long x = PyLong_AsLongLong(i.ptr());
    // -1 is also a valid integer, so it signals failure only when an error is pending.
    if (x == -1 && PyErr_Occurred()) throw pyb::error_already_set();
    // beyond 2^53 a double no longer holds every integer
    if (x > (1LL << 53) || x < -(1LL << 53)) throw std::overflow_error("a grip coordinate is too large");
    return Number{static_cast<double>(x), true};
  }
  if (!PyNumber_Check(o))
    throw pyb::type_error(std::string("a grip pose holds numbers, not '") + Py_TYPE(o)->tp_name + "'");
  // Other numbers go through their float conversion.
  const double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) throw pyb::error_already_set();
  return Number{d, false};
}

search::PointD host_point(pyb::handle p) {
  pyb::sequence s = pyb::reinterpret_borrow<pyb::sequence>(p);
  return {host_number(s[0]).value, host_number(s[1]).value};
}

std::array<search::Point, 4> host_corners(pyb::handle rect) {
  return host_points<4>(
      rect,
      [](pyb::handle c) {
        const search::PointD p = host_point(c);
        return search::Point{search::trunc_coord(p.row), search::trunc_coord(p.col)};
      },
      "a grip rectangle has four corners");
}

pyb::dict road_result(const search::RoadResult& res) {
  pyb::list scores, centers, thetas, widths;
  // Scores are always Python floats.
  for (double s : res.scores) scores.append(s);
  // Whole values stay ints: an angle of 90 with is_int set comes back as int 90, 90.5 as a float.
  const auto num = [](const Number& n) { return number_of(n.value, n.is_int); };
  for (const auto& c : res.centers) centers.append(pyb::make_tuple(num(c[0]), num(c[1])));
  for (const Number& t : res.thetas) thetas.append(num(t));
  for (const Number& w : res.widths) widths.append(num(w));
  pyb::dict out;
  out["im"] = to_array(res.im);
  out["params"] = pyb::make_tuple(scores, centers, thetas, widths);
  return out;
}

void take_over_proc_utils(pyb::module_& m) { take_over_names(m, "zorvex.platform.proc_utils"); }

}  // namespace zorvex::py
