// zorvex.utils.calverd: the suction pose SUCTION and the suction candidate
// set SUCTIONS (classifier scores and hand-made scores, the combined top-n
// rule).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "common/pose_copies.h"
#include "common/pose_host.h"
#include "common/suction_host.h"
#include "common/toolkit.h"
#include "core/errors.h"
#include "pose/suctions.h"

namespace pyb = pybind11;
using namespace zorvex;
using namespace zorvex::py;

namespace {

pyb::array vec3(const cv::Vec3d& v) {
  pyb::array_t<double> a(3);
  // Each of the three components is written into a fresh one-dimensional float64 numpy array of
  // length 3, so the host gets its own array, not a view of the cv::Vec3d.
  for (int i = 0; i < 3; ++i) a.mutable_data()[i] = v[i];
  return std::move(a);
}

pyb::tuple loc_obj(const Suction::Loc& l) {
  // Gives a 3-tuple (x, y, depth); x and y go through num_obj, and depth goes through opt_num_obj,
  // as Loc keeps it separately from the coordinates.
  return pyb::make_tuple(num_obj(l.x), num_obj(l.y), opt_num_obj(l.depth));
}

// Brings the set up to date with the host containers it hands out.
void sync(Suctions& s) {
  refresh_set<Suction>(s, "suctions");
  // With no host object, nothing was handed out. While the hand-made scores are the score array
  // itself, refresh_set has already covered them. Either way there is nothing more to read back.
  if (!s.host || s.exp_is_scores()) return;
  SetHost& h = *static_cast<SetHost*>(s.host.get());
  // Only a view that is still live at the set's current exp generation is re-read, so in-place
  // edits the host made to that array reach the core before the operation runs.
  if (h.exp_scores.live(s.exp_gen())) {
    s.set_exp_scores(scores_from(h.exp_scores.obj, "exp_scores"));
    // set_exp_scores may move the generation on, so the view is stamped again afterwards; the next
    // sync and exp_get then still treat the host's object as current.
    h.exp_scores.gen = s.exp_gen();
  }
}

pyb::object exp_get(Suctions& s) {
  // While aliased, the hand-made scores are read exactly as the scores are, so both attributes
  // return the same object.
  if (s.exp_is_scores()) return scores_get(s);
  if (!s.has_exp_scores()) return pyb::none();
  SetHost& h = host_of<SetHost>(s);
  // A stale or missing view is rebuilt once from the core values and cached with the current
  // generation. Repeated reads then return one object until the values change.
  if (!h.exp_scores.live(s.exp_gen())) h.exp_scores.set(scores_obj(s.exp_scores()), s.exp_gen());
  return h.exp_scores.obj;
}

// While the hand-made scores are the score array itself, replacing the
// scores (assigning them, set_scores, infer) leaves exp_scores holding the
// array object the host saw until then, not a copy of it.
template <class F>
void replacing_scores(Suctions& s, F replace) {
  pyb::object shown;
  // The shown object is captured before replace() runs, because afterwards the scores view no
  // longer answers for the old array.
  if (s.exp_is_scores() && s.host) {
    SetHost& h = *static_cast<SetHost*>(s.host.get());
    if (h.scores.live(s.scores_gen())) shown = h.scores.obj;
  }
  replace();
  // This applies only when replace() broke the aliasing. exp_scores then keeps the host's previous
  // scores object, stamped with the new exp generation so it stays live.
  if (shown && !s.exp_is_scores()) host_of<SetHost>(s).exp_scores.set(shown, s.exp_gen());
}

pyb::list poses(const std::vector<SuctionPtr>& v) {
  pyb::list out;
  // Each pose is cast through its shared pointer, so the host gets the set's poses, not copies
  // made here.
  for (const SuctionPtr& p : v) out.append(pyb::cast(p));
  return out;
}

std::optional<ScoreSeq> opt_scores(pyb::handle h, const char* what) {
  // None becomes nullopt, which the core reads as "no scores" rather than an empty array.
  if (h.is_none()) return std::nullopt;
  return scores_from(h, what);
}

}  // namespace

PYBIND11_MODULE(calverd, m) {
  init_module(m);
  m.doc() = "Suction pose SUCTION and suction candidate set SUCTIONS.";
  import_frame_library();

  pyb::class_<Suctions, std::shared_ptr<Suctions>> set(m, "SUCTIONS");
  // A single pose that is neither a list nor a tuple is wrapped into a one-element tuple, and form
  // then stays List. For example, SUCTIONS(p) holds one pose in list form.
  set.def(pyb::init([](pyb::object suctions, pyb::object scores, pyb::object colors,
                       pyb::object high_score, pyb::object exp_scores) {
            std::vector<SuctionPtr> items;
            SeqForm form = SeqForm::List;
            if (is_list_or_tuple(suctions)) {
              items = poses_from<Suction>(suctions, "suctions");
              // Whether the caller gave a tuple or a list is kept in the set as SeqForm.
              form = PyTuple_Check(suctions.ptr()) ? SeqForm::Tuple : SeqForm::List;
            } else {
              items = poses_from<Suction>(pyb::make_tuple(suctions), "suctions");
            }
            std::optional<std::vector<Color>> co;
            if (!colors.is_none()) co = colors_from(colors);
            auto s = std::make_shared<Suctions>(std::move(items), form, opt_scores(scores, "scores"),
                                                std::move(co), num_from(high_score, "high_score"),
                                                opt_scores(exp_scores, "exp_scores"));
            // The score arrays are the set's own; the pose list and the
            // colours are the caller's.
            adopt(*s, suctions, pyb::handle(), colors);
            return s;
          }),
          pyb::arg("suctions"), pyb::arg("scores") = pyb::none(),
          pyb::arg("disp_colors") = pyb::none(), pyb::arg("high_score") = 0.8,
          pyb::arg("exp_scores") = pyb::none());

  set.def_property(
      "suctions", [](Suctions& s) { return items_get<Suction>(s); },
      [](Suctions& s, pyb::object v) {
        // Unlike the constructor, the setter does not wrap a single pose; anything other than a
        // list or tuple raises TypeError.
        if (!is_list_or_tuple(v)) throw TypeError("suctions must be a list or a tuple");
        s.set_items(poses_from<Suction>(v, "suctions"),
                    PyTuple_Check(v.ptr()) ? SeqForm::Tuple : SeqForm::List);
        // The caller's object is recorded at the new items generation, so reading suctions back
        // returns that same object.
        host_of<SetHost>(s).items.set(v, s.items_gen());
      });
  set.def_property(
      "scores", [](Suctions& s) { return scores_get(s); },
      [](Suctions& s, pyb::object v) {
        // sync comes first so that host edits to a live exp_scores array are taken in before
        // replacing_scores inspects the views.
        sync(s);
        replacing_scores(s, [&] { s.assign_scores(opt_scores(v, "scores")); });
        // For None no view is recorded; the core state set by assign_scores decides what the
        // getter returns.
        if (!v.is_none()) host_of<SetHost>(s).scores.set(v, s.scores_gen());
      });
  set.def_property(
      "exp_scores", [](Suctions& s) { return exp_get(s); },
      [](Suctions& s, pyb::object v) {
        s.set_exp_scores(opt_scores(v, "exp_scores"));
        // As with scores, a non-None value becomes the host view, so the attribute reads back as
        // the caller's object.
        if (!v.is_none()) host_of<SetHost>(s).exp_scores.set(v, s.exp_gen());
      });
  set.def_property(
      "disp_colors", [](Suctions& s) { return colors_get(s); },
      [](Suctions& s, pyb::object v) {
        s.set_colors(v.is_none() ? std::nullopt : std::optional<std::vector<Color>>(colors_from(v)));
        if (!v.is_none()) host_of<SetHost>(s).colors.set(v, s.colors_gen());
      });
  set.def_property(
      "high_score", [](Suctions& s) { return num_obj(s.high_score); },
      [](Suctions& s, pyb::object v) { s.high_score = num_from(v, "high_score"); });
  // len, score_argmax and best_ind are plain fields read and written directly, with no sync and no
  // recomputation of the other fields.
  set.def_readwrite("len", &Suctions::len);
  set.def_readwrite("score_argmax", &Suctions::score_argmax);
  set.def_property(
      "max_score", [](Suctions& s) { return num_obj(s.max_score); },
      [](Suctions& s, pyb::object v) { s.max_score = num_from(v, "max_score"); });
  set.def_readwrite("best_ind", &Suctions::best_ind);

  set.def("infer", [](Suctions& s) {
    sync(s);
    // infer goes through replacing_scores because it produces new scores, which can end the
    // aliasing with the hand-made scores.
    replacing_scores(s, [&] { s.infer(); });
  });
  set.def("auto_set_colors", [](Suctions& s) { sync(s); s.auto_set_colors(); });
  set.def("get_best_ind", [](Suctions& s) { sync(s); return s.get_best_ind(); });
  set.def(
      "get_grip_depths",
      [](Suctions& s, pyb::object inds) -> pyb::object {
        sync(s);
        pyb::list out;
        // inds=None gives a list of every grip depth. A list or tuple gives a list for those
        // indices. Any other value is taken as one index and gives a single value, not a list.
        if (inds.is_none()) {
          for (const auto& d : s.get_grip_depths()) out.append(opt_num_obj(d));
          return std::move(out);
        }
        if (is_list_or_tuple(inds)) {
          for (const auto& d : s.get_grip_depths(indices_from(inds, "inds"))) out.append(opt_num_obj(d));
          return std::move(out);
        }
        return opt_num_obj(s.get_grip_depth(index_from(inds, "inds")));
      },
      pyb::arg("inds") = pyb::none());
  set.def(
      "get_on_top_suction",
      [](Suctions& s, pyb::object top) {
        sync(s);
        // Only the plain value .v of top reaches the core.
        return s.get_on_top_suction(num_from(top, "top").v);
      },
      pyb::arg("top") = 0.5);
  set.def(
      "get_best_suction",
      [](Suctions& s, pyb::object, pyb::object, pyb::object) {
        sync(s);
        return pyb::cast(s.get_best_suction());
      },
      pyb::arg("args") = pyb::none(), pyb::arg("workspace") = pyb::none(),
      pyb::arg("mask_centers") = pyb::none());
  set.def(
      "sort_score_inds",
      [](Suctions& s, pyb::object descending, pyb::object scores) {
        sync(s);
        const auto other = opt_scores(scores, "scores");
        const std::vector<std::int64_t> v =
            s.sort_score_inds(pyb::bool_(descending), other ? &*other : nullptr);
        // The index vector is copied into a new int64 numpy array whose length matches the
        // vector's size.
        return pyb::array_t<std::int64_t>(static_cast<pyb::ssize_t>(v.size()), v.data());
      },
      pyb::arg("descending") = true, pyb::arg("scores") = pyb::none());
  set.def(
      "get_top_n_suctions",
      [](Suctions& s, pyb::object n) {
        sync(s);
        return poses(s.get_top_n_suctions(index_from(n, "n")));
      },
      pyb::arg("n"));
  set.def(
      "get_top_n_inds",
      [](Suctions& s, pyb::object n, pyb::object scores) {
        sync(s);
        const auto other = opt_scores(scores, "scores");
        return int_list(s.get_top_n_inds(index_from(n, "n"), other ? &*other : nullptr));
      },
      pyb::arg("n"), pyb::arg("scores") = pyb::none());
  set.def(
      "get_top_n_inds_v2",
      [](Suctions& s, pyb::object n) {
        sync(s);
        return int_list(s.get_top_n_inds_v2(index_from(n, "n")));
      },
      pyb::arg("n"));
  set.def(
      "get_top_n_scores",
      [](Suctions& s, pyb::object n) {
        sync(s);
        pyb::list out;
        for (const Num& v : s.get_top_n_scores(index_from(n, "n"))) out.append(num_obj(v));
        return out;
      },
      pyb::arg("n"));
  set.def("get_suction_centers", [](Suctions& s) {
    sync(s);
    pyb::list out;
    for (const SuctionPtr& p : s.suctions()) out.append(suction_center(*p));
    return out;
  });
  set.def(
      "get_part",
      [](pyb::object self, pyb::object inds) -> pyb::object {
        Suctions& s = self.cast<Suctions&>();
        sync(s);
        // With no indices the very same SUCTIONS object is returned, not a copy, so changes to the
        // result change this set.
        if (inds.is_none()) return self;
        return pyb::cast(s.get_part(indices_from(inds, "inds")));
      },
      pyb::arg("inds") = pyb::none());
  set.def(
      "add_suction",
      [](Suctions& s, pyb::object suction, pyb::object score, pyb::object color) {
        sync(s);
        // check_growable runs before any argument is converted, so a set that cannot grow fails
        // before anything is touched.
        s.check_growable(false);
        const SuctionPtr p = pose_from<Suction>(suction, "suctions");
        const Num sc = num_from(score, "score");
        const Color co = color_from(color);
        SetHost& h = host_of<SetHost>(s);
        // Liveness has to be read before add_suction, because adding moves the generations
        // forward.
        const bool items_live = h.items.live(s.items_gen());
        const bool colors_live = h.colors.live(s.colors_gen());
        // The host's list and colour containers are appended to first; without this the next read
        // would rebuild new objects and the caller's containers would stop being the attributes.
        if (items_live) h.items.obj.attr("append")(suction);
        if (colors_live) h.colors.obj.attr("append")(color);
        s.add_suction(p, sc, co);
        // Stamping the views with the new generations keeps the appended containers as the
        // attributes.
        if (items_live) h.items.gen = s.items_gen();
        if (colors_live) h.colors.gen = s.colors_gen();
      },
      pyb::arg("suction"), pyb::arg("score") = -1, pyb::arg("disp_color") = pyb::make_tuple(0, 255, 0));
  set.def(
      "sort",
      [](Suctions& s, pyb::object descending) {
        sync(s);
        return s.sort(pyb::bool_(descending));
      },
      pyb::arg("descending") = true);
  set.def(
      "get_top_higher_inds",
      [](Suctions& s, pyb::object score) {
        sync(s);
        return int_list(s.top_higher_inds(opt_num_from(score, "score")));
      },
      pyb::arg("score") = pyb::none());
  set.def(
      "get_top_higher_suctions",
      [](Suctions& s, pyb::object score) {
        sync(s);
        return poses(s.get_top_higher_suctions(opt_num_from(score, "score")));
      },
      pyb::arg("score") = pyb::none());
  set.def(
      "set_scores",
      [](Suctions& s, pyb::object scores) {
        sync(s);
        // Unlike the scores setter, set_scores records no view, so the caller's array is not
        // handed back as the attribute.
        replacing_scores(s, [&] { s.set_scores(opt_scores(scores, "scores")); });
      },
      pyb::arg("scores"));
  set.def("norm_vectors", [](Suctions& s) {
    sync(s);
    pyb::list out;
    for (const cv::Vec3d& v : s.norm_vectors()) out.append(vec3(v));
    return out;
  });
  set.def("get_suction_locs", [](Suctions& s) {
    sync(s);
    pyb::list out;
    for (const auto& l : s.get_suction_locs()) out.append(loc_obj(l));
    return out;
  });

  // While the hand-made scores are the score array itself, the state leaves
  // them out and the copy shares them with its own scores in the same way.
  CopyHooks<Suctions> hooks;
  hooks.save = [](Suctions& s, pyb::dict& state) {
    // The key is dropped only while aliased; the load hook reads its absence as "share with
    // scores".
    if (s.exp_is_scores() && state.contains("exp_scores")) PyDict_DelItemString(state.ptr(), "exp_scores");
  };
  hooks.load = [](Suctions& s, const pyb::dict& state) {
    if (!state.contains("exp_scores")) s.share_exp_with_scores();
  };
  def_copies(set,
             {"suctions", "scores", "exp_scores", "disp_colors", "high_score", "len", "score_argmax",
              "max_score", "best_ind"},
             hooks);

  // bind_suction returns the SUCTION class so that eval, norm_vector and loc can be added to it
  // here.
  auto pose = bind_suction<Suction>(m);
  pose.def(
      "eval",
      [](Suction& s, pyb::object args, pyb::object workspace, pyb::object score,
         pyb::object mask_centers) {
        const auto ws = workspace_from(workspace);
        const auto params = params_from(args);
        // The score defaults to 1, and only its plain value .v is passed to eval.
        const double sc = num_from(score, "score").v;
        // Without mask centres the overload that takes no centres is called.
        if (mask_centers.is_none()) return s.eval(*params, ws.get(), sc);
        const auto centres = mask_centers_from(mask_centers);
        // The converted centres are a local value, and eval receives a pointer to them that is
        // valid only for this call.
        return s.eval(*params, ws.get(), sc, &centres);
      },
      pyb::arg("args"), pyb::arg("workspace") = pyb::none(), pyb::arg("score") = 1,
      pyb::arg("mask_centers") = pyb::none());
  pose.def("norm_vector", [](Suction& s) { return vec3(s.norm_vector()); });
  pose.def("loc", [](Suction& s) { return loc_obj(s.loc()); });
}
