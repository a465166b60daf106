/*
 * Binds one scored set class S over poses P to the host, with a ClassicNames table choosing the
 * method names, the argument order of the best-pose calls and whether the extra index, part and
 * scores= operations exist. Every operation first runs refresh_set, so edits the caller made
 * through its own list, score or colour containers reach the core before it works. The
 * constructor, the setters and set_scores then record the containers they were handed, so the
 * getters give back those very objects. Adding a pose appends to the caller's recorded containers
 * in step with the core.
 */
#pragma once
// Host form of the scored sets GRIPS and the first-version SUCTIONS, which
// behave alike and differ in their names, colours and a few argument orders.
#include <pybind11/pybind11.h>

#include <string>

#include "common/pose_copies.h"
#include "common/pose_host.h"
#include "pose/classic_set.h"

namespace zorvex::py {

// The host-facing names and options of one set kind; each string becomes a method, attribute or
// keyword name of the bound class.
struct ClassicNames {
  const char* cls;          // "GRIPS"
  const char* items;        // "grips"
  const char* pose;         // "grip" (keyword of the add operation)
  const char* on_top;       // "get_on_top_grip"
  const char* best;         // "get_best_grip"
  const char* top_n;        // "get_top_n_grips"
  const char* centers;      // "get_grip_centers"
  const char* subset;       // "get_grip"
  const char* add;          // "add_grip"
  const char* higher;       // "get_top_higher_grips"
  // True binds get_best_ind and the best-pose method as (workspace, args); false binds the same
  // core calls as (args, workspace), both defaulting to None either way.
  bool workspace_first;     // get_best_ind(workspace, args) rather than (args, workspace)
  bool full;                // has get_part, get_top_n_inds and the scores= ordering
};

// Binds the set class S over poses P. `center_of` and `depth_of` give a
// pose's im_center and centre depth as the host sees them.
template <class S, class P>
pyb::class_<S, std::shared_ptr<S>> bind_classic_set(pyb::module_& m, const ClassicNames& nm,
                                                    pyb::object (*center_of)(P&),
                                                    pyb::object (*depth_of)(P&)) {
  using PosePtr = std::shared_ptr<P>;
  // Held as a std::string captured by value, so the bound lambdas own the name rather than relying
  // on the pointers in nm outliving this call.
  const std::string items_name = nm.items;
  auto self_set = [](pyb::handle self) -> S& { return self.cast<S&>(); };
  // Run at the start of each operation so the core sees edits made through the caller's own
  // containers since the last call.
  auto sync = [items_name](S& s) { refresh_set<P>(s, items_name.c_str()); };
  auto pose_obj = [](const PosePtr& p) { return pyb::cast(p); };

  pyb::class_<S, std::shared_ptr<S>> cls(m, nm.cls);
  // A list or tuple is taken as the poses, and its form (list or tuple) is kept; any other single
  // object is wrapped as a one-pose tuple with form List. None, or an object that is no P, raises
  // TypeError in pose_from.
  cls.def(pyb::init([items_name](pyb::object items, pyb::object scores, pyb::object colors,
                                 pyb::object high_score) {
            std::vector<PosePtr> poses;
            SeqForm form = SeqForm::List;
            if (is_list_or_tuple(items)) {
              poses = poses_from<P>(items, items_name.c_str());
              form = PyTuple_Check(items.ptr()) ? SeqForm::Tuple : SeqForm::List;
            } else {
              poses = poses_from<P>(pyb::make_tuple(items), items_name.c_str());
            }
            std::optional<ScoreSeq> sc;
            if (!scores.is_none()) sc = scores_from(scores);
            std::optional<std::vector<Color>> co;
            if (!colors.is_none()) co = colors_from(colors);
            auto s = std::make_shared<S>(std::move(poses), form, std::move(sc), std::move(co),
                                         num_from(high_score, "high_score"));
            // Runs after construction because it records the set's current generations. A lone
            // pose is not kept as a container, and scores or colours are kept only when the core
            // holds a sequence.
            adopt(*s, items, scores, colors);
            return s;
          }),
          pyb::arg(nm.items), pyb::arg("scores") = pyb::none(), pyb::arg("disp_colors") = pyb::none(),
          pyb::arg("high_score") = 0.8);

  // ---- attributes ----
  cls.def_property(
      nm.items, [](S& s) { return items_get<P>(s); },
      [items_name](S& s, pyb::object v) {
        // Unlike the constructor, the setter refuses a lone pose.
        if (!is_list_or_tuple(v)) throw TypeError(items_name + " must be a list or a tuple");
        s.set_items(poses_from<P>(v, items_name.c_str()),
                    PyTuple_Check(v.ptr()) ? SeqForm::Tuple : SeqForm::List);
        // The generation is read after set_items, so the slot matches the value just stored and
        // the getter returns v itself.
        host_of<SetHost>(s).items.set(v, s.items_gen());
      });
  cls.def_property(
      "scores", [](S& s) { return scores_get(s); },
      [](S& s, pyb::object v) {
        s.set_score_seq(v.is_none() ? std::nullopt : std::optional<ScoreSeq>(scores_from(v)));
        // For None the old slot is left alone; scores_get returns None first whenever the core
        // holds no scores.
        if (!v.is_none()) host_of<SetHost>(s).scores.set(v, s.scores_gen());
      });
  cls.def_property(
      "disp_colors", [](S& s) { return colors_get(s); },
      [](S& s, pyb::object v) {
        s.set_colors(v.is_none() ? std::nullopt : std::optional<std::vector<Color>>(colors_from(v)));
        if (!v.is_none()) host_of<SetHost>(s).colors.set(v, s.colors_gen());
      });
  cls.def_property(
      "high_score", [](S& s) { return num_obj(s.high_score); },
      [](S& s, pyb::object v) { s.high_score = num_from(v, "high_score"); });
  // These three fields are bound straight to the core; high_score and max_score go through
  // num_from and num_obj so whole numbers stay whole.
  cls.def_readwrite("len", &S::len);
  cls.def_readwrite("score_argmax", &S::score_argmax);
  cls.def_property(
      "max_score", [](S& s) { return num_obj(s.max_score); },
      [](S& s, pyb::object v) { s.max_score = num_from(v, "max_score"); });
  cls.def_readwrite("best_ind", &S::best_ind);

  // ---- operations ----
  cls.def("infer", [sync](S& s) { sync(s); s.infer(); });
  cls.def("auto_set_colors", [sync](S& s) { sync(s); s.auto_set_colors(); });

  // workspace_from gives nullptr for None, and args of None passes no parameters. The unique_ptrs
  // ws and params stay alive until the core call returns.
  auto best_ind = [sync](S& s, pyb::object workspace, pyb::object args) {
    sync(s);
    const auto ws = workspace_from(workspace);
    if (args.is_none()) return s.get_best_ind(ws.get(), nullptr);
    const auto params = params_from(args);
    return s.get_best_ind(ws.get(), params.get());
  };
  auto best_pose = [sync, pose_obj](S& s, pyb::object workspace, pyb::object args) {
    sync(s);
    const auto ws = workspace_from(workspace);
    if (args.is_none()) return pose_obj(s.get_best(ws.get(), nullptr));
    const auto params = params_from(args);
    return pose_obj(s.get_best(ws.get(), params.get()));
  };
  // Both branches call the same core methods; only the host's positional order differs.
  if (nm.workspace_first) {
    cls.def("get_best_ind", best_ind, pyb::arg("workspace") = pyb::none(), pyb::arg("args") = pyb::none());
    cls.def(nm.best, best_pose, pyb::arg("workspace") = pyb::none(), pyb::arg("args") = pyb::none());
  } else {
    cls.def(
        "get_best_ind", [best_ind](S& s, pyb::object args, pyb::object ws) { return best_ind(s, ws, args); },
        pyb::arg("args") = pyb::none(), pyb::arg("workspace") = pyb::none());
    cls.def(
        nm.best, [best_pose](S& s, pyb::object args, pyb::object ws) { return best_pose(s, ws, args); },
        pyb::arg("args") = pyb::none(), pyb::arg("workspace") = pyb::none());
  }

  // inds of None yields every depth in index order; a list or tuple yields a list in its order,
  // e.g. (2, 0) gives [depth of 2, depth of 0]; a single index returns one value, not a list.
  cls.def(
      "get_grip_depths",
      [sync, depth_of](S& s, pyb::object inds) -> pyb::object {
        sync(s);
        pyb::list out;
        if (inds.is_none()) {
          for (std::int64_t i = 0; i < s.len; ++i) out.append(depth_of(*s.item(i)));
          return std::move(out);
        }
        if (is_list_or_tuple(inds)) {
          for (pyb::handle i : inds) out.append(depth_of(*s.item(index_from(i, "inds"))));
          return std::move(out);
        }
        return depth_of(*s.item(index_from(inds, "inds")));
      },
      pyb::arg("inds") = pyb::none());
  cls.def(
      nm.on_top,
      [sync](S& s, pyb::object top) {
        sync(s);
        // Only the raw number inside the converted Num is passed to the core.
        return s.get_on_top(num_from(top, "top").v);
      },
      pyb::arg("top") = 0.5);

  // Full sets accept another score sequence to sort by instead of the set's own. The result is a
  // numpy int64 array made from the vector's data.
  if (nm.full) {
    cls.def(
        "sort_score_inds",
        [sync](S& s, pyb::object descending, pyb::object scores) {
          sync(s);
          const bool desc = pyb::bool_(descending);
          std::vector<std::int64_t> v;
          if (scores.is_none()) {
            v = s.sort_score_inds(desc);
          } else {
            const ScoreSeq other = scores_from(scores);
            v = s.sort_score_inds(desc, &other);
          }
          return pyb::array_t<std::int64_t>(static_cast<pyb::ssize_t>(v.size()), v.data());
        },
        pyb::arg("descending") = true, pyb::arg("scores") = pyb::none());
  } else {
    cls.def(
        "sort_score_inds",
        [sync](S& s, pyb::object descending) {
          sync(s);
          const std::vector<std::int64_t> v = s.sort_score_inds(pyb::bool_(descending));
          return pyb::array_t<std::int64_t>(static_cast<pyb::ssize_t>(v.size()), v.data());
        },
        pyb::arg("descending") = true);
  }
  cls.def(
      nm.top_n,
      [sync, pose_obj](S& s, pyb::object n) {
        sync(s);
        pyb::list out;
        for (const PosePtr& p : s.get_top_n(index_from(n, "n"))) out.append(pose_obj(p));
        return out;
      },
      pyb::arg("n"));
  // Bound only for full sets, with the same optional scores= as sort_score_inds.
  if (nm.full) {
    cls.def(
        "get_top_n_inds",
        [sync](S& s, pyb::object n, pyb::object scores) {
          sync(s);
          if (scores.is_none()) return int_list(s.top_n_inds(index_from(n, "n")));
          const ScoreSeq other = scores_from(scores);
          return int_list(s.top_n_inds(index_from(n, "n"), &other));
        },
        pyb::arg("n"), pyb::arg("scores") = pyb::none());
  }
  cls.def(
      "get_top_n_scores",
      [sync](S& s, pyb::object n) {
        sync(s);
        pyb::list out;
        for (const Num& v : s.get_top_n_scores(index_from(n, "n"))) out.append(num_obj(v));
        return out;
      },
      pyb::arg("n"));
  // One centre per pose, in the order of the core's items.
  cls.def(nm.centers, [sync, center_of](S& s) {
    sync(s);
    pyb::list out;
    for (const PosePtr& p : s.items()) out.append(center_of(*p));
    return out;
  });

  // inds of None returns the very same host object rather than a new set. get_part passes
  // carry_none as false, and the nm.subset method passes it as true.
  auto subset = [sync](pyb::object self, pyb::object inds, bool carry_none) -> pyb::object {
    S& s = self.cast<S&>();
    sync(s);
    if (inds.is_none()) return self;
    return pyb::cast(s.get_part(indices_from(inds, "inds"), carry_none));
  };
  if (nm.full)
    cls.def(
        "get_part", [subset](pyb::object self, pyb::object inds) { return subset(self, inds, false); },
        pyb::arg("inds") = pyb::none());
  cls.def(
      nm.subset, [subset](pyb::object self, pyb::object inds) { return subset(self, inds, true); },
      pyb::arg("inds") = pyb::none());

  // check_growable runs before any change, and pose, score and colour are all converted before
  // anything is appended, so a refused add leaves both the caller's containers and the core
  // untouched. Liveness is read before s.add because the add moves the generations.
  cls.def(
      nm.add,
      [sync, items_name](S& s, pyb::object pose, pyb::object score, pyb::object color) {
        sync(s);
        s.check_growable(true);
        const PosePtr p = pose_from<P>(pose, items_name.c_str());
        const Num sc = num_from(score, "score");
        const Color co = color_from(color);
        SetHost& h = host_of<SetHost>(s);
        const bool items_live = h.items.live(s.items_gen());
        const bool scores_live = h.scores.live(s.scores_gen());
        const bool colors_live = h.colors.live(s.colors_gen());
        // The caller's containers are appended first, so after the add they hold the same elements
        // as the core.
        if (items_live) h.items.obj.attr("append")(pose);
        if (scores_live) h.scores.obj.attr("append")(score);
        if (colors_live) h.colors.obj.attr("append")(color);
        s.add(p, sc, co);
        // Moving the recorded generations forward keeps the appended containers live, so the next
        // refresh_set treats them as current rather than rebuilding them.
        if (items_live) h.items.gen = s.items_gen();
        if (scores_live) h.scores.gen = s.scores_gen();
        if (colors_live) h.colors.gen = s.colors_gen();
      },
      pyb::arg(nm.pose), pyb::arg("score") = -1,
      pyb::arg("disp_color") = pyb::make_tuple(0, 255, 0));
  cls.def(
      "sort",
      [sync](S& s, pyb::object descending) {
        sync(s);
        return s.sort(pyb::bool_(descending));
      },
      pyb::arg("descending") = true);
  // A score of None reaches the core as an empty optional.
  cls.def(
      "get_top_higher_inds",
      [sync](S& s, pyb::object score) {
        sync(s);
        return int_list(s.top_higher_inds(opt_num_from(score, "score")));
      },
      pyb::arg("score") = pyb::none());
  cls.def(
      nm.higher,
      [sync, pose_obj](S& s, pyb::object score) {
        sync(s);
        pyb::list out;
        for (const PosePtr& p : s.get_top_higher(opt_num_from(score, "score"))) out.append(pose_obj(p));
        return out;
      },
      pyb::arg("score") = pyb::none());
  // Goes through the core's set_scores rather than set_score_seq, but keeps the caller's sequence
  // the same way the scores setter does.
  cls.def(
      "set_scores",
      [sync](S& s, pyb::object scores) {
        sync(s);
        s.set_scores(scores.is_none() ? std::nullopt : std::optional<ScoreSeq>(scores_from(scores)));
        if (!scores.is_none()) host_of<SetHost>(s).scores.set(scores, s.scores_gen());
      },
      pyb::arg("scores"));
  def_copies(cls, {nm.items, "scores", "disp_colors", "high_score", "len", "score_argmax", "max_score",
                   "best_ind"});
  (void)self_set;
  return cls;
}

}  // namespace zorvex::py
