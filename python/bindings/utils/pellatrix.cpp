// zorvex.utils.pellatrix: the grip pose GRIP, the grip candidate set GRIPS
// and get_grip_from_rgbd.
//
// Poses and sets live in the core (usable on worker threads); the host sees
// them with their fields as plain attributes: None where missing, whole
// numbers whole, the arrays and containers it handed in as the very same
// objects for as long as the pose still holds them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "common/pose_copies.h"
#include "common/pose_host.h"
#include "common/pose_sets.h"
#include "common/toolkit.h"
#include "core/errors.h"
#include "core/sink.h"
#include "platform/velcor/rgbd.h"
#include "platform/velcor/workspace.h"
#include "pose/grip.h"
#include "pose/grip_from_rgbd.h"
#include "pose/grips.h"

namespace pyb = pybind11;
using namespace zorvex;
using namespace zorvex::py;

namespace {

// The host's views of one grip's fields. A view of im_center, pts or depth
// also remembers the field's generation: once an operation gives the field a
// new value (a shift, fresh plate points, a trimmed patch), the host gets a
// new object even when the value looks the same.
using CenterSig = std::pair<std::optional<PointN>, std::uint64_t>;
using PtsSig = std::pair<std::optional<PlatePoints>, std::uint64_t>;
using DepthSig = std::pair<MatSig, std::uint64_t>;

struct GripHost {
  View<CenterSig> im_center;
  View<PtsSig> pts;
  View<MatSig> rgb;
  View<DepthSig> depth;
  View<std::optional<std::vector<MatSig>>> arrays;
  View<std::optional<Num>> score;
};

GripHost& host(Grip& g) { return host_of<GripHost>(g); }

CenterSig center_sig(const Grip& g) { return {g.im_center, g.center_gen}; }
PtsSig pts_sig(const Grip& g) { return {g.pts, g.pts_gen}; }
DepthSig depth_sig(const Grip& g) { return {sig_of(g.depth), g.depth_gen}; }

pyb::object center_get(Grip& g) {
  return host(g).im_center.get(center_sig(g), [&] {
    return g.im_center ? pyb::object(point_obj(*g.im_center)) : pyb::object(pyb::none());
  });
}
void center_set(Grip& g, pyb::object v) {
  g.im_center = opt_point_from(v, "im_center");
  host(g).im_center.set(v, center_sig(g));
}

pyb::object pts_get(Grip& g) {
  return host(g).pts.get(pts_sig(g), [&] { return g.pts ? plates_obj(*g.pts) : pyb::object(pyb::none()); });
}
void pts_set(Grip& g, pyb::object v) {
  g.pts = v.is_none() ? std::nullopt : std::optional<PlatePoints>(plates_from(v));
  host(g).pts.set(v, pts_sig(g));
}

pyb::object depth_get(Grip& g) {
  return host(g).depth.get(depth_sig(g), [&] { return image_obj(g.depth); });
}
void depth_set(Grip& g, pyb::object v) {
  g.depth = image_from(v, false, "depth");
  host(g).depth.set(v, depth_sig(g));
}

pyb::object rgb_get(Grip& g) {
  return host(g).rgb.get(sig_of(g.rgb), [&] { return image_obj(g.rgb); });
}
void rgb_set(Grip& g, pyb::object v) {
  g.rgb = image_from(v, true, "rgb");
  host(g).rgb.set(v, sig_of(g.rgb));
}

pyb::object arrays_get(Grip& g) {
  return host(g).arrays.get(sig_of(g.arrays), [&] { return patches_obj(g.arrays); });
}
void arrays_set(Grip& g, pyb::object v) {
  g.arrays = images_from(v, "arrays");
  host(g).arrays.set(v, sig_of(g.arrays));
}

pyb::object score_get(Grip& g) {
  if (!g.has_score) throw pyb::attribute_error("'GRIP' object has no attribute 'score'");
  return host(g).score.get(g.score, [&] { return opt_num_obj(g.score); });
}
void score_set(Grip& g, pyb::object v) {
  std::optional<Num> n;
  try {
    n = opt_num_from(v, "score");
  } catch (const TypeError&) {
    n.reset();  // any value may be attached; the core keeps only numbers
  }
  g.set_score(n);
  host(g).score.set(v, n);
}

pyb::object depth_of(Grip& g) { return opt_num_obj(g.grip_depth); }

// Numbers the host may attach to a grip.
struct NumField {
  const char* name;
  std::optional<Num> Grip::*field;
};
const NumField kNumFields[] = {{"angle", &Grip::angle},         {"grip_w", &Grip::grip_w},
                               {"grip_h", &Grip::grip_h},       {"grip_depth", &Grip::grip_depth},
                               {"margin", &Grip::margin},       {"grip_w_max", &Grip::grip_w_max},
                               {"grip_deep_max", &Grip::grip_deep_max}, {"z", &Grip::z}};

std::shared_ptr<Grip> make_grip(pyb::object im_center, pyb::object angle, pyb::object grip_w,
                                pyb::object grip_h, pyb::object pts, pyb::object grip_depth,
                                pyb::object rgb, pyb::object depth, pyb::object margin,
                                pyb::object grip_w_max, pyb::object grip_deep_max,
                                pyb::object arrays) {
  GripArgs a;
  a.im_center = opt_point_from(im_center, "im_center");
  a.angle = opt_num_from(angle, "angle");
  a.grip_w = opt_num_from(grip_w, "grip_w");
  a.grip_h = opt_num_from(grip_h, "grip_h");
  if (!pts.is_none()) a.pts = plates_from(pts);
  a.grip_depth = opt_num_from(grip_depth, "grip_depth");
  a.rgb = image_from(rgb, true, "rgb");
  a.depth = image_from(depth, false, "depth");
  a.margin = opt_num_from(margin, "margin");
  a.grip_w_max = opt_num_from(grip_w_max, "grip_w_max");
  a.grip_deep_max = opt_num_from(grip_deep_max, "grip_deep_max");
  a.arrays = images_from(arrays, "arrays");

  // What the host handed in, and the value each object shows. The caller's
  // own objects stay the pose's fields unless construction replaced them
  // (a centre derived from the plate points, plate points computed or
  // derived, a trimmed patch).
  const MatSig rgb_sig = sig_of(a.rgb);
  const auto arrays_sig = sig_of(a.arrays);

  auto g = std::make_shared<Grip>(std::move(a));
  GripHost& h = host(*g);
  if (!im_center.is_none() && g->center_gen == 0) h.im_center.set(im_center, center_sig(*g));
  if (!pts.is_none() && g->pts_gen == 0) h.pts.set(pts, pts_sig(*g));
  if (!rgb.is_none()) h.rgb.set(rgb, rgb_sig);
  if (!depth.is_none() && g->depth_gen == 0) h.depth.set(depth, depth_sig(*g));
  if (!arrays.is_none()) h.arrays.set(arrays, arrays_sig);
  return g;
}

pyb::array vec3(const cv::Vec3d& v) {
  pyb::array_t<double> a(3);
  for (int i = 0; i < 3; ++i) a.mutable_data()[i] = v[i];
  return std::move(a);
}

// True when either plate point, as the pose holds it, is one of the
// workspace's border points (the border points asked once).
bool on_bound(Grip& g, pyb::object workspace) {
  import_frame_library();
  if (pyb::isinstance<velcor::WorkSpace>(workspace)) return g.on_workspace_bound(*workspace_from(workspace));
  pyb::object bound = workspace.attr("get_bound_mask_pts")();
  if (!g.pts) throw TypeError("'NoneType' object is not subscriptable (pts is None)");
  pyb::object pts = pts_get(g);
  for (int i = 0; i < 2; ++i) {
    const int r = PySequence_Contains(bound.ptr(), pyb::object(pts[pyb::int_(i)]).ptr());
    if (r < 0) throw pyb::error_already_set();
    if (r == 1) return true;
  }
  return false;
}

double score_value(pyb::handle score) { return num_from(score, "score").v; }

}  // namespace

PYBIND11_MODULE(pellatrix, m) {
  init_module(m);
  m.doc() = "Grip pose GRIP, grip candidate set GRIPS and get_grip_from_rgbd.";
  import_frame_library();

  // GRIPS is declared first (its operations hand out GRIP objects, which
  // pybind11 resolves when they are called).
  ClassicNames names{"GRIPS",          "grips",           "grip",     "get_on_top_grip",
                     "get_best_grip",  "get_top_n_grips", "get_grip_centers", "get_grip",
                     "add_grip",       "get_top_higher_grips", true, true};
  bind_classic_set<Grips, Grip>(m, names, &center_get, &depth_of);

  pyb::class_<Grip, velcor::BasDataObj, std::shared_ptr<Grip>> grip(m, "GRIP");
  grip.def(pyb::init(&make_grip), pyb::arg("im_center") = pyb::none(),
           pyb::arg("angle") = pyb::none(), pyb::arg("grip_w") = pyb::none(),
           pyb::arg("grip_h") = pyb::none(), pyb::arg("pts") = pyb::none(),
           pyb::arg("grip_depth") = pyb::none(), pyb::arg("rgb") = pyb::none(),
           pyb::arg("depth") = pyb::none(), pyb::arg("margin") = pyb::none(),
           pyb::arg("grip_w_max") = pyb::none(), pyb::arg("grip_deep_max") = pyb::none(),
           pyb::arg("arrays") = pyb::none());

  grip.def_property("im_center", &center_get, &center_set);
  grip.def_property("pts", &pts_get, &pts_set);
  grip.def_property("rgb", &rgb_get, &rgb_set);
  grip.def_property("depth", &depth_get, &depth_set);
  grip.def_property("arrays", &arrays_get, &arrays_set);
  grip.def_property("score", &score_get, &score_set);
  for (const NumField& f : kNumFields) {
    auto field = f.field;
    const std::string name = f.name;
    grip.def_property(
        f.name, [field](Grip& g) { return opt_num_obj(g.*field); },
        [field, name](Grip& g, pyb::object v) { g.*field = opt_num_from(v, name.c_str()); });
  }

  grip.def("refine", &Grip::refine);
  grip.def("infer", &Grip::infer);
  grip.def("get_grip_depth", [](Grip& g) { return num_obj(g.get_grip_depth()); });
  grip.def("get_pts", &Grip::get_pts);
  grip.def("get_topleft", [](Grip& g) {
    const auto tl = g.get_topleft();
    return pyb::make_tuple(num_obj(tl.first), num_obj(tl.second));
  });
  grip.def("getpose", [](Grip& g) {
    const GripPose p = g.getpose();
    return pyb::make_tuple(num_obj(p.x), num_obj(p.y), depth_get(g), num_obj(p.deep),
                           opt_num_obj(p.grip_w), opt_num_obj(p.grip_h), opt_num_obj(p.angle));
  });
  grip.def("get_rect", [](Grip& g) {
    pyb::list out;
    for (const PointXY& p : g.get_rect()) out.append(pyb::make_tuple(p.x, p.y));
    return out;
  });
  grip.def(
      "shift",
      [](Grip& g, pyb::object dx, pyb::object dy) { g.shift(num_from(dx, "dx"), num_from(dy, "dy")); },
      pyb::arg("dx"), pyb::arg("dy"));
  grip.def(
      "get_surface_norm", [](Grip& g, int s) { return vec3(g.get_surface_norm(s)); }, pyb::arg("s") = 5);
  grip.def("get_left_norm", [](Grip& g) { return vec3(g.get_left_norm()); });
  grip.def("get_right_norm", [](Grip& g) { return vec3(g.get_right_norm()); });
  grip.def("get_grip_direct", [](Grip& g) { return vec3(g.get_grip_direct()); });
  grip.def("get_xy_grip_angle", &Grip::get_xy_grip_angle);
  grip.def("get_xy_anlge", &Grip::get_xy_anlge);
  grip.def("get_approach_angle", &Grip::get_approach_angle);
  grip.def("force", &Grip::force);
  grip.def("get_possible_depth", [](Grip& g) { return num_obj(g.get_possible_depth()); });
  grip.def("get_grip_deep", [](Grip& g) { return num_obj(g.get_grip_deep()); });
  grip.def("get_effect_surface_rat", &Grip::get_effect_surface_rat);
  grip.def(
      "eval",
      [](Grip& g, pyb::object args, pyb::object workspace, pyb::object score) {
        const auto ws = workspace_from(workspace);
        const auto params = params_from(args);
        return g.eval(*params, ws.get(), score_value(score));
      },
      pyb::arg("args"), pyb::arg("workspace") = pyb::none(), pyb::arg("score") = 1);
  grip.def("set_score", &score_set, pyb::arg("score"));
  // The two fits are printed in the text form the host's array utilities give
  // them (numpy arrays), then the three windows go to the display hook.
  grip.def("get_depth_grad", [](Grip& g) {
    const Grip::DepthGradView v = g.depth_grad_view();
    auto text = [](const std::vector<double>& fit) {
      pyb::array_t<double> a(static_cast<pyb::ssize_t>(fit.size()));
      std::copy(fit.begin(), fit.end(), a.mutable_data());
      return pyb::str(a).cast<std::string>();
    };
    const std::string left = text(v.left_fit), right = text(v.right_fit);
    print_line(left);
    print_line(right);
    Grip::show_depth_grad(v);
  });
  grip.def(
      "print_info",
      [](Grip& g, pyb::object workspace) {
        import_frame_library();
        if (workspace.is_none() || pyb::isinstance<velcor::WorkSpace>(workspace)) {
          const auto ws = workspace_from(workspace);
          g.print_info(ws.get());
          return;
        }
        const std::string bound = on_bound(g, workspace) ? "on_bound" : "inside";
        const std::string bias =
            pyb::str(workspace.attr("center_bias")(pyb::arg("pt") = center_get(g))).cast<std::string>();
        g.print_report(bound, bias);
      },
      pyb::arg("workspace") = pyb::none());
  grip.def(
      "in_workspace",
      [](Grip& g, pyb::object workspace) {
        if (workspace.is_none()) throw pyb::attribute_error("'NoneType' object has no attribute 'contain_points'");
        import_frame_library();
        if (pyb::isinstance<velcor::WorkSpace>(workspace))
          return pyb::object(pyb::bool_(g.in_workspace(*workspace_from(workspace))));
        // Any other workspace: both plates asked in order, and the answer is
        // one of its own truth values (a logical and of the two).
        if (!g.pts) throw TypeError("'NoneType' object is not subscriptable (pts is None)");
        pyb::object pts = pts_get(g);
        auto ask = [&](int i) {
          pyb::list one;
          one.append(pts[pyb::int_(i)]);
          return pyb::object(workspace.attr("contain_points")(pyb::arg("pts") = one)[pyb::int_(0)]);
        };
        pyb::object c0 = ask(0);
        pyb::object c1 = ask(1);
        return PyObject_IsTrue(c0.ptr()) ? c1 : c0;
      },
      pyb::arg("workspace"));
  grip.def(
      "on_workspace_bound",
      [](Grip& g, pyb::object workspace) {
        if (workspace.is_none())
          throw pyb::attribute_error("'NoneType' object has no attribute 'get_bound_mask_pts'");
        return on_bound(g, workspace);
      },
      pyb::arg("workspace"));
  std::vector<std::string> fields{"im_center", "pts", "rgb", "depth", "arrays"};
  for (const NumField& f : kNumFields) fields.push_back(f.name);
  fields.push_back("score");
  def_copies(grip, fields);

  m.def(
      "get_grip_from_rgbd",
      [](pyb::object rgbd, pyb::object pts, pyb::object grip_h, pyb::object angle,
         pyb::object rotate, pyb::object /*args*/) {
        const auto pair = pyb::list(pts);
        if (pair.size() != 2)
          throw std::invalid_argument("pts must hold exactly two plate points, not " +
                                      std::to_string(pair.size()));
        // Each point is read by index: item 0 is x, item 1 is y.
        auto point_at = [](pyb::handle pt) {
          return PointN{num_from(pt[pyb::int_(0)], "pts"), num_from(pt[pyb::int_(1)], "pts")};
        };
        const std::array<PointN, 2> p{point_at(pair[0]), point_at(pair[1])};
        std::shared_ptr<velcor::RGBD> frame;
        try {
          if (!rgbd.is_none()) frame = rgbd.cast<std::shared_ptr<velcor::RGBD>>();
        } catch (const pyb::cast_error&) {
        }
        if (!frame) throw TypeError("rgbd must be an RGBD frame");
        const Num h = num_from(grip_h, "grip_h");
        const std::optional<Num> a = opt_num_from(angle, "angle");
        const bool turn = pyb::bool_(rotate);
        GripPtr g;
        {
          pyb::gil_scoped_release nogil;
          g = get_grip_from_rgbd(*frame, p, h, a, turn);
        }
        // The colour image is the frame's own, as the frame shows it.
        if (frame->has_rgb()) host(*g).rgb.set(rgbd.attr("rgb"), sig_of(g->rgb));
        return g;
      },
      pyb::arg("rgbd"), pyb::arg("pts"), pyb::arg("grip_h"), pyb::arg("angle") = pyb::none(),
      pyb::arg("rotate") = true, pyb::arg("args") = pyb::none(),
      "A GRIP from two plate points of a frame: the depth patch between the plates, "
      "cut from the frame turned so the plates lie on one row.");
}
