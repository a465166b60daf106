#include "common/region_host.h"

#include "common/region_detections.h"

namespace zorvex::py {

void set_road_hooks(search::RoadHooks& hooks, const pyb::object& self,
                    const std::shared_ptr<PyParams>& params) {
  hooks.classes = [params] {
    pyb::gil_scoped_acquire gil;
    std::vector<std::string> out;
    for (auto c : params->raw("classes"))
      out.push_back(pyb::isinstance<pyb::str>(c) ? c.cast<std::string>() : std::string());
    return out;
  };
  const CropRectHooks record = crop_rect_hooks(self, params);
  hooks.take_crop_rect = record.take;
  hooks.whole_image = record.whole_image;
}

pyb::object number_of(double v, bool is_int) {
  if (is_int) return pyb::int_(static_cast<long long>(v));
  return pyb::float_(v);
}

pyb::dict road_result(const search::RoadResult& res) {
  pyb::list scores, centers, thetas, widths;
  for (double s : res.scores) scores.append(s);
  const auto num = [](const Number& n) { return number_of(n.value, n.is_int); };
  for (const auto& c : res.centers) centers.append(pyb::make_tuple(num(c[0]), num(c[1])));
  for (const Number& t : res.thetas) thetas.append(num(t));
  for (const Number& w : res.widths) widths.append(num(w));
  pyb::dict out;
  out["im"] = to_array(res.im);
  out["params"] = pyb::make_tuple(scores, centers, thetas, widths);
  return out;
}

void take_over_proc_utils(pyb::module_& m) {
  pyb::module_ proc = pyb::module_::import("zorvex.platform.proc_utils");
  for (auto name : proc.attr("__all__")) {
    const std::string n = name.cast<std::string>();
    m.attr(n.c_str()) = proc.attr(n.c_str());
  }
}

}  // namespace zorvex::py
