// zorvex.platform.scenes: the sample scene generator and the sample frames,
// for tests, benchmarks and the demo.
//
//   make_scene(seed=0, num_objects=5, objects=None, depth_noise=None,
//              color_noise=None, holes=None, edge_dropout=None, min_gap=25.0,
//              camera=None, realistic=False, realism=None) -> dict
//   realism_defaults() -> dict
//   load_sample(folder, name) -> dict
//   write_png(path, image) -> bool
//
// A scene dict holds "color" (H x W x 3 uint8, BGR), "depth" (H x W uint16,
// mm, 0 = missing), "labels" (H x W uint8, 0 = table, k = object id k),
// "table_depth" (H x W float64, depth of the bare table, mm), "objects" (one
// dict per object: id, kind, x, y, yaw, tilt, size, color, box (x1, y1, x2,
// y2; x2, y2 exclusive), area, unoccluded_area, visible_fraction, height,
// centroid (x, y), touches_border, standing, widths [(angle, width px)],
// min_width and max_width (angle, width px), free_standing, material,
// depth_missing), "camera", "table_plane" and "depth_missing".
//
// realistic=True renders a frame as a structured-light sensor sees it (the
// scene generator's realistic set: irregular objects, touching ones, a
// slanted table, ragged depth outlines, quantised depth, shadows and dark or
// shiny surfaces without depth); the noise levels left at None then take the
// realistic ones (depth 1.5, colour 3, holes 15, edge dropout 0.15), else 0.
// `realism` (a dict of realism_defaults()'s keys) changes single effects and
// turns the realistic road on by itself.
#include <optional>

#include <opencv2/imgcodecs.hpp>

#include "common/toolkit.h"
#include "core/errors.h"
#include "core/image_io.h"
#include "scenes/scenes.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

// Gives the (angle, width) tuple used for each entry of widths and for min_width and max_width.
pyb::tuple width_tuple(const scenes::Width& w) { return pyb::make_tuple(w.angle, w.width); }

// Builds one object from a dict. The default colour comes from the palette by position modulo 8,
// so index 9 takes colors[1], and a "color" key overrides it. Keys are compared through str(), any
// unknown key raises, and a value of the wrong type fails in its cast.
scenes::SceneObject object_from(pyb::handle h, size_t index) {
  static const cv::Vec3b colors[] = {{40, 40, 200}, {60, 170, 50},   {190, 90, 30}, {40, 200, 220},
                                     {150, 50, 130}, {30, 120, 230}, {200, 190, 40}, {170, 60, 200}};
  if (!pyb::isinstance<pyb::dict>(h)) throw zorvex::TypeError("each object must be a dict");
  pyb::dict d = pyb::reinterpret_borrow<pyb::dict>(h);
  scenes::SceneObject o;
  o.color = colors[index % 8];
  for (auto item : d) {
    const std::string key = pyb::str(item.first);
    pyb::handle v = item.second;
    if (key == "kind") {
      // kind_from_name returns false for a name it does not know, and the kind is left unset.
      if (!scenes::kind_from_name(v.cast<std::string>(), &o.kind))
        throw std::invalid_argument("unknown object kind '" + v.cast<std::string>() + "'");
    } else if (key == "x") {
      o.x = v.cast<double>();
    } else if (key == "y") {
      o.y = v.cast<double>();
    } else if (key == "yaw") {
      o.yaw_deg = v.cast<double>();
    } else if (key == "tilt") {
      o.tilt_deg = v.cast<double>();
    } else if (key == "size") {
      // Any sequence of three numbers is accepted, for example a tuple or a list.
      auto s = v.cast<std::vector<double>>();
      if (s.size() != 3) throw std::invalid_argument("object size must hold 3 values");
      o.size = {s[0], s[1], s[2]};
    } else if (key == "material") {
      if (!scenes::material_from_name(v.cast<std::string>(), &o.material))
        throw std::invalid_argument("unknown material '" + v.cast<std::string>() + "'");
    } else if (key == "color") {
      auto c = v.cast<std::vector<int>>();
      if (c.size() != 3) throw std::invalid_argument("object color must hold 3 values");
      // saturate_cast clamps each channel to 0..255, so (300, -5, 128) becomes (255, 0, 128).
      o.color = {cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]), cv::saturate_cast<uchar>(c[2])};
    } else {
      throw std::invalid_argument("unknown object key '" + key + "'");
    }
  }
  // The required keys are checked after the loop, so an unknown key is reported before a missing
  // kind or size.
  if (!d.contains("kind")) throw zorvex::KeyError("kind");
  if (!d.contains("size")) throw zorvex::KeyError("size");
  return o;
}

// Only the keys given are overwritten; the others keep what opt.camera held, which may be the
// realistic options' camera. No value is range-checked here.
void camera_from(pyb::dict d, scenes::Camera& c) {
  for (auto item : d) {
    const std::string key = pyb::str(item.first);
    pyb::handle v = item.second;
    if (key == "width") c.width = v.cast<int>();
    else if (key == "height") c.height = v.cast<int>();
    else if (key == "fx") c.fx = v.cast<double>();
    else if (key == "fy") c.fy = v.cast<double>();
    else if (key == "cx") c.cx = v.cast<double>();
    else if (key == "cy") c.cy = v.cast<double>();
    else if (key == "distance") c.distance = v.cast<double>();
    else if (key == "tilt") c.tilt_deg = v.cast<double>();
    else if (key == "roll") c.roll_deg = v.cast<double>();
    else throw std::invalid_argument("unknown camera key '" + key + "'");
  }
}

// Uses the same keys as camera_from, with tilt_deg and roll_deg exposed as "tilt" and "roll", so
// the returned dict can be passed back as `camera`.
pyb::dict camera_dict(const scenes::Camera& c) {
  pyb::dict d;
  d["width"] = c.width;
  d["height"] = c.height;
  d["fx"] = c.fx;
  d["fy"] = c.fy;
  d["cx"] = c.cx;
  d["cy"] = c.cy;
  d["distance"] = c.distance;
  d["tilt"] = c.tilt_deg;
  d["roll"] = c.roll_deg;
  return d;
}

// The realism settings by name (the booleans as bool, the rest as float).
struct RealismField {
  const char* name;
  double scenes::Realism::*real;
  bool scenes::Realism::*flag;
};
const std::vector<RealismField>& realism_fields() {
  using R = scenes::Realism;
  // The table is built once on first use. Its order fixes the key order of realism_dict.
  static const std::vector<RealismField> f = {
      {"irregular_kinds", nullptr, &R::irregular_kinds}, {"touch_rate", &R::touch_rate, nullptr},
      {"free_gap", &R::free_gap, nullptr},               {"dark_rate", &R::dark_rate, nullptr},
      {"shiny_rate", &R::shiny_rate, nullptr},           {"vary_camera", nullptr, &R::vary_camera},
      {"distance_min", &R::distance_min, nullptr},       {"distance_max", &R::distance_max, nullptr},
      {"tilt_min", &R::tilt_min, nullptr},               {"tilt_max", &R::tilt_max, nullptr},
      {"roll_max", &R::roll_max, nullptr},               {"projector_baseline", &R::projector_baseline, nullptr},
      {"ragged_edges", &R::ragged_edges, nullptr},       {"mixed_pixels", &R::mixed_pixels, nullptr},
      {"depth_step_1m", &R::depth_step_1m, nullptr},     {"dropout_max", &R::dropout_max, nullptr},
      {"blur", &R::blur, nullptr}};
  return f;
}

void realism_from(pyb::dict d, scenes::Realism& r) {
  for (auto item : d) {
    const std::string key = pyb::str(item.first);
    const RealismField* field = nullptr;
    for (const auto& f : realism_fields())
      if (key == f.name) field = &f;
    if (!field) throw std::invalid_argument("unknown realism key '" + key + "'");
    // The value is stored through the pointer to member, cast to bool or to double as the entry
    // requires.
    if (field->flag) r.*(field->flag) = item.second.cast<bool>();
    else r.*(field->real) = item.second.cast<double>();
  }
  // `enabled` is set even for an empty dict, so passing realism={} alone turns the realistic
  // effects on.
  r.enabled = true;
}

pyb::dict realism_dict(const scenes::Realism& r) {
  pyb::dict d;
  for (const auto& f : realism_fields()) {
    // A flag entry yields a Python bool and a real entry a float, which matches what realism_from
    // expects back.
    if (f.flag) d[f.name] = r.*(f.flag);
    else d[f.name] = r.*(f.real);
  }
  return d;
}

pyb::dict scene_dict(const scenes::Scene& s) {
  pyb::dict out;
  out["color"] = py::to_array(s.color);
  out["depth"] = py::to_array(s.depth);
  out["labels"] = py::to_array(s.labels);
  // The table depth is sampled per pixel through s.table_depth(u, v), which takes the column
  // first. It is stored as a row-major float64 image of the depth map's size.
  cv::Mat table(s.depth.size(), CV_64F);
  for (int v = 0; v < table.rows; ++v)
    for (int u = 0; u < table.cols; ++u) table.at<double>(v, u) = s.table_depth(u, v);
  out["table_depth"] = py::to_array(table);
  pyb::list objects;
  for (const auto& t : s.objects) {
    pyb::dict o;
    o["id"] = t.id;
    o["kind"] = scenes::kind_name(t.object.kind);
    o["x"] = t.object.x;
    o["y"] = t.object.y;
    o["yaw"] = t.object.yaw_deg;
    o["tilt"] = t.object.tilt_deg;
    o["size"] = pyb::make_tuple(t.object.size[0], t.object.size[1], t.object.size[2]);
    o["color"] = pyb::make_tuple(int(t.object.color[0]), int(t.object.color[1]), int(t.object.color[2]));
    // br() is x + width and y + height, so the second corner is one past the last pixel, as the
    // module documentation states.
    o["box"] = pyb::make_tuple(t.box.x, t.box.y, t.box.br().x, t.box.br().y);
    o["area"] = t.area;
    o["unoccluded_area"] = t.unoccluded_area;
    o["visible_fraction"] = t.visible_fraction;
    o["height"] = t.height;
    o["centroid"] = pyb::make_tuple(t.centroid.x, t.centroid.y);
    o["touches_border"] = t.touches_border;
    o["standing"] = t.standing;
    o["free_standing"] = t.free_standing;
    o["material"] = scenes::material_name(t.object.material);
    o["depth_missing"] = t.depth_missing;
    pyb::list widths;
    for (const auto& w : t.widths) widths.append(width_tuple(w));
    o["widths"] = widths;
    o["min_width"] = width_tuple(t.min_width);
    o["max_width"] = width_tuple(t.max_width);
    objects.append(o);
  }
  out["objects"] = objects;
  out["camera"] = camera_dict(s.options.camera);
  out["table_plane"] = pyb::make_tuple(s.table_plane[0], s.table_plane[1], s.table_plane[2], s.table_plane[3]);
  // The seed is returned as well, so a scene can be regenerated from its dict.
  out["seed"] = s.options.seed;
  out["depth_missing"] = s.depth_missing;
  return out;
}

cv::Mat read_png(const std::string& path) {
  // IMREAD_UNCHANGED keeps 16-bit depth and the file's channel count. An unreadable or missing
  // file gives an empty Mat, which becomes an OSError.
  cv::Mat m = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (m.empty()) throw zorvex::OSError("cannot read image " + path);
  return m;
}

}  // namespace

PYBIND11_MODULE(scenes, m) {
  py::init_module(m);
  m.doc() = "Sample scene generator (deterministic RGB-D frames with ground truth) and sample frames.";

  m.def(
      "make_scene",
      [](std::uint64_t seed, int num_objects, pyb::object objects, std::optional<double> depth_noise,
         std::optional<double> color_noise, std::optional<int> holes, std::optional<double> edge_dropout,
         double min_gap, pyb::object camera, bool realistic, pyb::object realism) {
        scenes::SceneOptions opt;
        // The realistic options are taken first, so the explicit arguments below overwrite them.
        if (realistic) opt = scenes::realistic_options(seed, num_objects);
        opt.seed = seed;
        opt.num_objects = num_objects;
        // value_or keeps the realistic level when an argument is None, or the base options' level
        // without realistic.
        opt.depth_noise = depth_noise.value_or(opt.depth_noise);
        opt.color_noise = color_noise.value_or(opt.color_noise);
        opt.holes = holes.value_or(opt.holes);
        opt.edge_dropout = edge_dropout.value_or(opt.edge_dropout);
        // min_gap always has a value, its default 25.0, so it overrides the realistic setting even
        // when realistic is true.
        opt.min_gap = min_gap;
        // Applied after the realistic options, so the dict edits single effects on top of them.
        if (!realism.is_none()) realism_from(realism.cast<pyb::dict>(), opt.realism);
        if (!objects.is_none()) {
          size_t i = 0;
          // Each object gets its list position for its default palette colour.
          for (auto o : objects) opt.objects.push_back(object_from(o, i++));
          if (opt.objects.empty()) opt.num_objects = 0;  // an explicit empty list: a bare table
        }
        if (!camera.is_none()) camera_from(camera.cast<pyb::dict>(), opt.camera);
        scenes::Scene s;
        {
          // The whole render runs with the interpreter lock released; every Python input was
          // converted beforehand.
          pyb::gil_scoped_release nogil;
          s = scenes::make_scene(opt);
        }
        return scene_dict(s);
      },
      pyb::kw_only(), pyb::arg("seed") = 0, pyb::arg("num_objects") = 5, pyb::arg("objects") = pyb::none(),
      pyb::arg("depth_noise") = pyb::none(), pyb::arg("color_noise") = pyb::none(), pyb::arg("holes") = pyb::none(),
      pyb::arg("edge_dropout") = pyb::none(), pyb::arg("min_gap") = 25.0, pyb::arg("camera") = pyb::none(),
      pyb::arg("realistic") = false, pyb::arg("realism") = pyb::none(),
      "Renders a deterministic table scene; see the module documentation for the result.");

  m.def(
      "realism_defaults", [] { return realism_dict(scenes::Realism::realistic()); },
      "The realistic settings of the scene generator (the keys `realism` takes).");

  m.def(
      "load_sample",
      [](const std::string& folder, const std::string& name) {
        // Only the name is checked before the paths are built; the folder is used as given.
        check_file_part(name, "sample name");
        pyb::dict out;
        out["color"] = py::to_array(read_png(join_path(folder, name + "_color.png")));
        out["depth"] = py::to_array(read_png(join_path(folder, name + "_depth.png")));
        out["labels"] = py::to_array(read_png(join_path(folder, name + "_labels.png")));
        pyb::object json = pyb::module_::import("json");
        pyb::object io = pyb::module_::import("io");
        pyb::object f = io.attr("open")(join_path(folder, name + "_truth.json"), "r");
        pyb::object truth;
        // The file is closed on both paths, and a JSON error is rethrown after the close.
        try {
          truth = json.attr("load")(f);
        } catch (...) {
          f.attr("close")();
          throw;
        }
        f.attr("close")();
        out["truth"] = truth;
        // A truth file without "objects" raises a Python KeyError here.
        out["objects"] = truth["objects"];
        return out;
      },
      pyb::arg("folder"), pyb::arg("name"),
      "Reads a sample frame written by the scene tool: colour, depth, labels and ground truth.");

  m.def(
      "write_png",
      [](const std::string& path, pyb::array image) { return write_image(path, py::mat_from(image)); },
      pyb::arg("path"), pyb::arg("image"), "Writes an image file; False when it cannot be written.");
}
