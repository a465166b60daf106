/*
 * Exposes the C++ suction poses to the host as the class SUCTION, with S chosen at compile time as
 * Suction or SuctionV1. Image-like fields are converted to C++ when the pose is built or a field
 * is assigned. A SuctionHost attached to the pose keeps, for each such field, the host object it
 * was given together with a signature of the converted value. Each getter hands that record the
 * field's current signature and a builder for a new host object. suction_depth, height, width and
 * z keep no record and are converted on every read.
 */
#pragma once
// Host form of the suction poses: the current SUCTION (classifier patches in
// `arrays`) and the first-version SUCTION (its input in `array`). Fields are
// plain attributes; `height`, `width` and `z` exist only once a depth crop
// has been measured.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <type_traits>

#include "common/pose_copies.h"
#include "common/pose_host.h"
#include "pose/suction.h"

namespace zorvex::py {

// There is one View per recorded field: rgb, depth and edge serve both classes, array serves
// SuctionV1 only, and arrays serves Suction only.
struct SuctionHost {
  View<std::optional<PointN>> im_center;
  View<MatSig> rgb, depth, edge, array;
  View<std::optional<std::vector<MatSig>>> arrays;
};

template <class S>
SuctionHost& suction_host(S& s) {
  return host_of<SuctionHost>(s);
}

template <class S>
pyb::object suction_center(S& s) {
  return suction_host(s).im_center.get(s.im_center, [&] {
    return s.im_center ? pyb::object(point_obj(*s.im_center)) : pyb::object(pyb::none());
  });
}

template <class S>
pyb::object suction_depth_obj(S& s) {
  return opt_num_obj(s.suction_depth);
}

namespace detail {
// The field's signature as it stands now goes to the view, with image_obj as the builder of a new
// host array.
template <class S>
pyb::object image_field_get(S& s, Image S::*field, View<MatSig> SuctionHost::*view) {
  return (suction_host(s).*view).get(sig_of(s.*field), [&] { return image_obj(s.*field); });
}
// The conversion runs before anything is assigned, so a value image_from refuses raises and leaves
// both the field and its view untouched.
template <class S>
void image_field_set(S& s, Image S::*field, View<MatSig> SuctionHost::*view, pyb::object v,
                     bool lenient, const char* what) {
  s.*field = image_from(v, lenient, what);
  (suction_host(s).*view).set(v, sig_of(s.*field));
}
}  // namespace detail

// Binds the pose class S (Suction or SuctionV1) as "SUCTION".
template <class S>
pyb::class_<S, velcor::BasDataObj, std::shared_ptr<S>> bind_suction(pyb::module_& m) {
  // kV1 picks, at compile time, between the single input image `array` and the list of patches
  // `arrays`, and kInput names the constructor's last keyword after it.
  constexpr bool kV1 = std::is_same_v<S, SuctionV1>;
  constexpr const char* kInput = kV1 ? "array" : "arrays";
  pyb::class_<S, velcor::BasDataObj, std::shared_ptr<S>> cls(m, "SUCTION");

  cls.def(pyb::init([](pyb::object im_center, pyb::object suction_depth, pyb::object rgb,
                       pyb::object depth, pyb::object edge, pyb::object input) {
            const auto c = opt_point_from(im_center, "im_center");
            const auto sd = opt_num_from(suction_depth, "suction_depth");
            // Every argument is converted before the pose is built, so a refused one raises before
            // anything is made; rgb, edge and the input pass true as the second flag, depth passes
            // false.
            Image r = image_from(rgb, true, "rgb");
            Image d = image_from(depth, false, "depth");
            Image e = image_from(edge, true, "edge");
            // Signatures are taken here because the images are moved into the pose below, and the
            // moved-from locals no longer hold them.
            const MatSig rs = sig_of(r), ds = sig_of(d), es = sig_of(e);
            std::shared_ptr<S> s;
            SuctionHost* h = nullptr;
            if constexpr (kV1) {
              Image a = image_from(input, true, "array");
              const MatSig as = sig_of(a);
              s = std::make_shared<S>(c, sd, std::move(r), std::move(d), std::move(e), std::move(a));
              h = &suction_host(*s);
              if (!input.is_none()) h->array.set(input, as);
            } else {
              auto a = images_from(input, "arrays");
              const auto as = sig_of(a);
              s = std::make_shared<S>(c, sd, std::move(r), std::move(d), std::move(e), std::move(a));
              h = &suction_host(*s);
              if (!input.is_none()) h->arrays.set(input, as);
            }
            // Only arguments the host actually gave are recorded; a None leaves that view unset.
            if (!im_center.is_none()) h->im_center.set(im_center, c);
            if (!rgb.is_none()) h->rgb.set(rgb, rs);
            if (!depth.is_none()) h->depth.set(depth, ds);
            if (!edge.is_none()) h->edge.set(edge, es);
            return s;
          }),
          pyb::arg("im_center") = pyb::none(), pyb::arg("suction_depth") = pyb::none(),
          pyb::arg("rgb") = pyb::none(), pyb::arg("depth") = pyb::none(),
          pyb::arg("edge") = pyb::none(), pyb::arg(kInput) = pyb::none());

  cls.def_property("im_center", &suction_center<S>, [](S& s, pyb::object v) {
    s.im_center = opt_point_from(v, "im_center");
    suction_host(s).im_center.set(v, s.im_center);
  });
  // No view is involved here: each read builds a new host value from the stored optional number.
  cls.def_property(
      "suction_depth", [](S& s) { return opt_num_obj(s.suction_depth); },
      [](S& s, pyb::object v) { s.suction_depth = opt_num_from(v, "suction_depth"); });
  cls.def_property(
      "rgb", [](S& s) { return detail::image_field_get<S>(s, &S::rgb, &SuctionHost::rgb); },
      [](S& s, pyb::object v) { detail::image_field_set<S>(s, &S::rgb, &SuctionHost::rgb, v, true, "rgb"); });
  cls.def_property(
      "depth", [](S& s) { return detail::image_field_get<S>(s, &S::depth, &SuctionHost::depth); },
      [](S& s, pyb::object v) {
        detail::image_field_set<S>(s, &S::depth, &SuctionHost::depth, v, false, "depth");
      });
  cls.def_property(
      "edge", [](S& s) { return detail::image_field_get<S>(s, &S::edge, &SuctionHost::edge); },
      [](S& s, pyb::object v) { detail::image_field_set<S>(s, &S::edge, &SuctionHost::edge, v, true, "edge"); });
  if constexpr (kV1) {
    cls.def_property(
        "array", [](S& s) { return detail::image_field_get<S>(s, &S::array, &SuctionHost::array); },
        [](S& s, pyb::object v) {
          detail::image_field_set<S>(s, &S::array, &SuctionHost::array, v, true, "array");
        });
  } else {
    cls.def_property(
        "arrays",
        [](S& s) {
          return suction_host(s).arrays.get(sig_of(s.arrays), [&] { return patches_obj(s.arrays); });
        },
        [](S& s, pyb::object v) {
          s.arrays = images_from(v, "arrays");
          suction_host(s).arrays.set(v, sig_of(s.arrays));
        });
  }
  // This gives the same AttributeError the host raises for an absent attribute, so hasattr, or
  // getattr with a default, treats an unset height, width or z as missing.
  auto missing = [](const char* name) {
    return pyb::attribute_error(std::string("'SUCTION' object has no attribute '") + name + "'");
  };
  cls.def_property(
      "height",
      [missing](S& s) -> pyb::object {
        if (!s.has_height) throw missing("height");
        return pyb::int_(static_cast<long long>(s.height));
      },
      [](S& s, std::int64_t v) {
        s.height = v;
        s.has_height = true;
      });
  cls.def_property(
      "width",
      [missing](S& s) -> pyb::object {
        if (!s.has_width) throw missing("width");
        return pyb::int_(static_cast<long long>(s.width));
      },
      [](S& s, std::int64_t v) {
        s.width = v;
        s.has_width = true;
      });
  cls.def_property(
      "z",
      [missing](S& s) -> pyb::object {
        // z counts as present once measured is set, and it may still read as None, since it is
        // stored as an optional number.
        if (!s.measured) throw missing("z");
        return opt_num_obj(s.z);
      },
      [](S& s, pyb::object v) {
        s.z = opt_num_from(v, "z");
        s.measured = true;
      });

  cls.def("infer", &S::infer);
  cls.def("get_num_edge_px", &S::get_num_edge_px);
  def_copies(cls, {"im_center", "suction_depth", "rgb", "depth", "edge", kInput, "height", "width", "z"});
  return cls;
}

// Instance-mask centres: rows (x, y, ...) of numbers.
inline std::vector<std::vector<double>> mask_centers_from(pyb::handle h) {
  // forcecast with c_style makes numpy give a C-ordered float64 array, which the pointer
  // arithmetic in the row copy relies on.
  pyb::array_t<double, pyb::array::c_style | pyb::array::forcecast> a;
  try {
    a = pyb::module_::import("numpy").attr("asarray")(h, pyb::arg("dtype") = "float64");
  } catch (const pyb::error_already_set&) {
    throw TypeError("mask_centers must be rows of (x, y) numbers");
  }
  // A flat list such as [3, 4], or an empty list, has one dimension and is refused;
  // std::out_of_range reaches the host as IndexError.
  if (a.ndim() != 2) throw std::out_of_range("too many indices for array: mask_centers must be N rows of (x, y)");
  std::vector<std::vector<double>> rows;
  const pyb::ssize_t n = a.shape(0), k = a.shape(1);
  if (k < 2) throw std::out_of_range("index 1 is out of bounds: mask_centers rows need (x, y)");
  // Each row keeps all k columns, not only x and y: shape (3, 4) gives three rows of four values,
  // and shape (0, 2) gives no rows.
  for (pyb::ssize_t i = 0; i < n; ++i) rows.emplace_back(a.data(i, 0), a.data(i, 0) + k);
  return rows;
}

}  // namespace zorvex::py
