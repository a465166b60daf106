// zorvex.utils.yevolt: the grasp list GRASPS, grip and suction poses in one
// list with the entry nearest the camera named best. Any object with a
// numeric `z` may stand in the list; the pose types of this package are read
// directly.
#include <pybind11/pybind11.h>

#include "common/pose_copies.h"
#include "common/pose_host.h"
#include "common/toolkit.h"
#include "core/errors.h"
#include "pose/grasps.h"
#include "pose/grip.h"
#include "pose/suction.h"

namespace pyb = pybind11;
using namespace zorvex;
using namespace zorvex::py;

namespace {

// A host object standing in the list: its `z` is read at every evaluation.
class HostZ : public DepthPose {
 public:
  // The held handle is stored type-erased; object() casts it back to the pyb::object it wraps.
  explicit HostZ(pyb::object obj) : obj_(hold(obj)) {}
  pyb::object object() const { return *static_cast<const pyb::object*>(obj_.get()); }
  double grasp_z() const override {
    // The GIL is taken here because core code may ask for the depth while not holding it.
    pyb::gil_scoped_acquire gil;
    pyb::object z = object().attr("z");
    // A None z is refused with a TypeError worded like Python's own error for None divided by a
    // float.
    if (z.is_none()) throw TypeError("unsupported operand type(s) for /: 'NoneType' and 'float' (z is None)");
    return num_from(z, "z").v;
  }

 private:
  std::shared_ptr<const void> obj_;
};

// Pose types of this package enter the core as their own shared objects; any other item is wrapped
// in HostZ, so its z is read anew at each evaluation.
Grasps::Entry entry_from(pyb::handle h) {
  if (pyb::isinstance<Grip>(h)) return h.cast<std::shared_ptr<Grip>>();
  if (pyb::isinstance<Suction>(h)) return h.cast<std::shared_ptr<Suction>>();
  if (pyb::isinstance<SuctionV1>(h)) return h.cast<std::shared_ptr<SuctionV1>>();
  return std::make_shared<HostZ>(pyb::reinterpret_borrow<pyb::object>(h));
}

// This undoes entry_from: a HostZ gives back the host object it wraps, and an entry of none of the
// four types gives None.
pyb::object entry_obj(const Grasps::Entry& e) {
  if (auto g = std::dynamic_pointer_cast<Grip>(e)) return pyb::cast(g);
  if (auto s = std::dynamic_pointer_cast<Suction>(e)) return pyb::cast(s);
  if (auto s = std::dynamic_pointer_cast<SuctionV1>(e)) return pyb::cast(s);
  if (auto h = std::dynamic_pointer_cast<HostZ>(e)) return h->object();
  return pyb::none();
}

// These are the Python-side copies of a Grasps: each Slot keeps a host list tagged with the core
// generation it matches.
struct GraspsHost {
  Slot grasp, types;
  View<std::optional<std::vector<Color>>> colors;
};

GraspsHost& host(Grasps& g) { return host_of<GraspsHost>(g); }

// When the cached list is still live, Python may have edited it in place. The core entries are
// therefore rebuilt from it before any computation.
void sync(Grasps& g) {
  GraspsHost& h = host(g);
  if (h.grasp.live(g.grasp_gen())) {
    std::vector<Grasps::Entry> entries;
    for (pyb::handle item : h.grasp.obj) entries.push_back(entry_from(item));
    g.set_grasp(std::move(entries));
    // set_grasp may move grasp_gen on, so the slot is re-tagged to keep the same Python list live.
    h.grasp.gen = g.grasp_gen();
  }
}

// The cached list is returned while live, so in-place edits reach sync. It is rebuilt from the
// core entries only after the core list changed.
pyb::object grasp_get(Grasps& g) {
  GraspsHost& h = host(g);
  if (!h.grasp.live(g.grasp_gen())) {
    pyb::list out;
    for (const auto& e : g.grasp()) out.append(entry_obj(e));
    h.grasp.set(out, g.grasp_gen());
  }
  return h.grasp.obj;
}

// Types are only read back; no sync writes edits of this list into the core.
pyb::object types_get(Grasps& g) {
  GraspsHost& h = host(g);
  if (!h.types.live(g.types_gen())) {
    pyb::list out;
    for (const auto& t : g.types()) out.append(pyb::str(t));
    h.types.set(out, g.types_gen());
  }
  return h.types.obj;
}

// Colours as handed in: kept on the host as they are; the core keeps the
// triples it can read.
std::optional<std::vector<Color>> colors_lenient(pyb::handle h) {
  if (h.is_none()) return std::nullopt;
  try {
    return colors_from(h);
  } catch (const std::exception&) {  // the host's own errors included
    // Any failure gives an empty list instead of raising, so the constructor and setter accept any
    // value.
    return std::vector<Color>{};
  }
}

// Each original item is also appended to `into`, so the combined host list holds the items exactly
// as given, in call order.
std::optional<std::vector<Grasps::Entry>> entries_from(pyb::handle seq, pyb::list& into) {
  if (seq.is_none()) return std::nullopt;
  // The length is taken before iterating. A sequence that yields a different number of items is
  // refused at the end.
  const size_t n = pyb::len(seq);  // a sequence with a length
  std::vector<Grasps::Entry> out;
  for (pyb::handle item : seq) {
    out.push_back(entry_from(item));
    into.append(item);
  }
  if (out.size() != n) throw std::invalid_argument("the pose sequence changed length while it was read");
  return out;
}

// Only parameters built from a Python object give that object back; any other kind reads as None.
pyb::object args_object(const Grasps& g) {
  if (auto p = std::dynamic_pointer_cast<PyParams>(g.args)) return p->object();
  return pyb::none();
}

}  // namespace

PYBIND11_MODULE(yevolt, m) {
  init_module(m);
  m.doc() = "Grasp list GRASPS: grip and suction poses with the nearest named best.";
  // The pose modules register the types read directly; the names GRIPS and
  // SUCTIONS are bound at load.
  m.attr("GRIPS") = pyb::module_::import("zorvex.utils.pellatrix").attr("GRIPS");
  m.attr("SUCTIONS") = pyb::module_::import("zorvex.utils.osterly").attr("SUCTIONS");
  pyb::module_::import("zorvex.utils.calverd");

  pyb::class_<Grasps, std::shared_ptr<Grasps>> cls(m, "GRASPS");
  cls.def(pyb::init([](pyb::object args, pyb::object grips, pyb::object suctions,
                       pyb::object colors, pyb::object high_score) {
            // The check behaves like a Python assert: it only applies when Python runs without -O,
            // that is, when sys.flags.optimize is 0.
            const bool asserts_on =
                pyb::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
            if (asserts_on && grips.is_none() && suctions.is_none()) {
              PyErr_SetNone(PyExc_AssertionError);
              throw pyb::error_already_set();
            }
            pyb::list grasp;
            // Grips are read before suctions, so the cached list is grips first, then suctions.
            auto g = entries_from(grips, grasp);
            auto s = entries_from(suctions, grasp);
            // With both inputs None and assertions off, the core gets an empty grip list rather
            // than no lists at all.
            if (!g && !s) g.emplace();  // assertions off: an empty list
            auto out = std::make_shared<Grasps>(params_from(args), std::move(g), std::move(s),
                                                colors_lenient(colors), num_from(high_score, "high_score"));
            GraspsHost& h = host(*out);
            // The combined list is tagged with the fresh generation, so the grasp getter returns
            // this very list.
            h.grasp.set(grasp, out->grasp_gen());
            if (!colors.is_none()) h.colors.set(colors, colors_lenient(colors));
            return out;
          }),
          pyb::arg("args"), pyb::arg("grips") = pyb::none(), pyb::arg("suctions") = pyb::none(),
          pyb::arg("disp_colors") = pyb::none(), pyb::arg("high_score") = 0.9);

  cls.def_property(
      "args", [](Grasps& g) { return args_object(g); },
      [](Grasps& g, pyb::object v) { g.args = params_from(v); });
  // The setter keeps v itself as the cached list, so reading grasp returns the same object that
  // was assigned.
  cls.def_property("grasp", &grasp_get, [](Grasps& g, pyb::object v) {
    std::vector<Grasps::Entry> entries;
    for (pyb::handle item : v) entries.push_back(entry_from(item));
    g.set_grasp(std::move(entries));
    host(g).grasp.set(v, g.grasp_gen());
  });
  cls.def_property("types", &types_get, [](Grasps& g, pyb::object v) {
    std::vector<std::string> t;
    // Each item is stored as its str() text.
    for (pyb::handle item : v) t.push_back(pyb::str(item).cast<std::string>());
    g.set_types(std::move(t));
    host(g).types.set(v, g.types_gen());
  });
  cls.def_property(
      "disp_colors",
      [](Grasps& g) {
        // The stored host object is passed the current core colours and a builder that gives None
        // when no colours are set.
        return host(g).colors.get(g.disp_colors, [&]() -> pyb::object {
          if (!g.disp_colors) return pyb::none();
          return colors_obj(*g.disp_colors);
        });
      },
      [](Grasps& g, pyb::object v) {
        g.disp_colors = colors_lenient(v);
        host(g).colors.set(v, g.disp_colors);
      });
  cls.def_property(
      "high_score", [](Grasps& g) { return num_obj(g.high_score); },
      [](Grasps& g, pyb::object v) { g.high_score = num_from(v, "high_score"); });
  cls.def_readwrite("len", &Grasps::len);
  cls.def_readwrite("best_ind", &Grasps::best_ind);

  // Every computing method calls sync first, so in-place edits to the list from `grasp` reach the
  // core before it runs.
  cls.def("infer", [](Grasps& g) {
    sync(g);
    g.infer();
  });
  cls.def("get_best_ind", [](Grasps& g) {
    sync(g);
    return g.get_best_ind();
  });
  cls.def("get_best_grasp", [](Grasps& g) -> pyb::object {
    sync(g);
    GraspsHost& h = host(g);
    // While the list is live, the caller gets back the very item it put in, such as a host object,
    // rather than a new wrapper.
    if (h.grasp.live(g.grasp_gen())) return h.grasp.obj[pyb::int_(static_cast<long long>(g.best_ind))];
    return entry_obj(g.get_best_grasp());
  });
  cls.def(
      "eval",
      [](Grasps& g, pyb::object ind) {
        sync(g);
        return g.eval(index_from(ind, "ind"));
      },
      pyb::arg("ind"));
  def_copies(cls, {"args", "grasp", "types", "disp_colors", "high_score", "len", "best_ind"});
}
