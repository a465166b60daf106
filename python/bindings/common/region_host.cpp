#include "common/region_host.h"

namespace zorvex::py {

std::function<Value()> crop_rect_taker(const pyb::object& self, const std::shared_ptr<PyParams>& params) {
  return [self, params] {
    pyb::gil_scoped_acquire gil;
    pyb::object given = params->raw("crop_rect");
    self.attr("crop_rect") = given;
    try {
      return to_value(given);
    } catch (const std::exception&) {
      return Value();  // not numbers: refused only when the workspace is used
    }
  };
}

std::function<void(const std::array<int, 4>&)> crop_rect_recorder(const pyb::object& self) {
  return [self](const std::array<int, 4>& r) {
    pyb::gil_scoped_acquire gil;
    self.attr("crop_rect") = pyb::make_tuple(r[0], r[1], r[2], r[3]);
  };
}

void set_road_hooks(search::RoadHooks& hooks, const pyb::object& self,
                    const std::shared_ptr<PyParams>& params) {
  hooks.classes = [params] {
    pyb::gil_scoped_acquire gil;
    std::vector<std::string> out;
    for (auto c : params->raw("classes"))
      out.push_back(pyb::isinstance<pyb::str>(c) ? c.cast<std::string>() : std::string());
    return out;
  };
  hooks.take_crop_rect = crop_rect_taker(self, params);
  hooks.whole_image = crop_rect_recorder(self);
}

pyb::object number_of(double v, bool is_int) {
  if (is_int) return pyb::int_(static_cast<long long>(v));
  return pyb::float_(v);
}

pyb::dict road_result(const search::RoadResult& res) {
  pyb::list scores, centers, thetas, widths;
  for (double s : res.scores) scores.append(s);
  for (const auto& c : res.centers) centers.append(pyb::make_tuple(c[0], c[1]));
  for (double t : res.thetas) thetas.append(number_of(t, res.thetas_int));
  for (int w : res.widths) widths.append(w);
  pyb::dict out;
  out["im"] = to_array(res.im);
  out["params"] = pyb::make_tuple(scores, centers, thetas, widths);
  return out;
}

pyb::object load_params_as(const Signature& sig, const pyb::args& args, const pyb::kwargs& kwargs) {
  const auto bound = bind_arguments(sig, args, kwargs);
  bound[0].attr("args") = bound[1];
  return pyb::none();
}

void take_over_proc_utils(pyb::module_& m) {
  pyb::module_ proc = pyb::module_::import("zorvex.platform.proc_utils");
  for (auto name : proc.attr("__all__")) {
    const std::string n = name.cast<std::string>();
    m.attr(n.c_str()) = proc.attr(n.c_str());
  }
}

}  // namespace zorvex::py
