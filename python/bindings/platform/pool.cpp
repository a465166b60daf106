// zorvex.platform.pool: the process-wide worker pool for the host.
//
//   init(num_cpus=None, ignore_reinit_error=True)  start (later starts ignored)
//   is_initialized(), num_workers()
//   cpu_count()                  processors; ZORVEX_CPU_COUNT overrides
//   capped_cpu_count(cap=12)     min(cpu_count(), cap)
//   put(value) -> ObjectRef      store a shared input once
//   get(handle | [handles])      stored values / task results, in order
//   sum_rows.remote(values, first, end) -> TaskRef
//                                a small C++ task (sum of rows first..end-1
//                                of a 2-D array) to check the pool from a host
//
// Detector modules expose their own remote forms (f.remote(...)) through
// common/pool_bridge.h; every task runs C++ on a worker while the caller
// waits in get() with the interpreter lock released.
#include <pybind11/numpy.h>

#include "common/pool_bridge.h"
#include "common/toolkit.h"
#include "core/errors.h"
#include "core/pool.h"

namespace pyb = pybind11;
using namespace zorvex;

namespace {

pyb::object get_handles(pyb::handle obj) {
  if (pyb::isinstance<py::PyObjectRef>(obj)) return py::stored_value(obj.cast<py::PyObjectRef>());
  if (pyb::isinstance<py::PyTaskRef>(obj)) {
    std::vector<py::PyTaskRef> one{obj.cast<py::PyTaskRef>()};
    return py::gather_tasks(one)[0];
  }
  if (pyb::isinstance<pyb::list>(obj) || pyb::isinstance<pyb::tuple>(obj)) {
    // Wait for every task first, then build the results in order; the first
    // failing handle in list order raises.
    std::vector<py::PyTaskRef> tasks;
    for (auto item : obj) {
      if (pyb::isinstance<py::PyTaskRef>(item))
        tasks.push_back(item.cast<py::PyTaskRef>());
      else if (!pyb::isinstance<py::PyObjectRef>(item))
        throw zorvex::TypeError("get() takes a handle or a list of handles");
    }
    {
      pyb::gil_scoped_release nogil;
      for (const auto& t : tasks) t.task.wait();
    }
    pyb::list out;
    for (auto item : obj) out.append(get_handles(item));
    return std::move(out);
  }
  throw zorvex::TypeError("get() takes a handle or a list of handles");
}

py::Job sum_rows_job(const pyb::args& args, const pyb::kwargs& kwargs) {
  const auto bound = py::bind_arguments({"sum_rows", {"values", "first", "end"}, 3},
                                        pyb::tuple(args), pyb::dict(kwargs));
  auto values = py::resolve_mat(bound[0], "values");
  const long long first = bound[1].cast<long long>(), end = bound[2].cast<long long>();
  return [values, first, end]() -> py::Finisher {
    if (first < 0 || end < first || end > values->rows)
      throw std::invalid_argument("rows " + std::to_string(first) + ".." + std::to_string(end) +
                                  " lie outside an array of " + std::to_string(values->rows) +
                                  " rows");
    double total = 0.0;
    for (long long r = first; r < end; ++r) {
      const cv::Scalar s = cv::sum(values->row(static_cast<int>(r)));
      for (int c = 0; c < values->channels(); ++c) total += s[c];
    }
    return [total] { return pyb::float_(total); };
  };
}

}  // namespace

PYBIND11_MODULE(pool, m) {
  py::init_module(m);
  m.doc() = "The process-wide worker pool.";

  pyb::class_<py::PyObjectRef>(m, "ObjectRef")
      .def_property_readonly("id", [](const py::PyObjectRef& r) { return r.ref.id(); })
      .def("__repr__", [](const py::PyObjectRef& r) {
        return "ObjectRef(" + std::to_string(r.ref.id()) + ")";
      });
  pyb::class_<py::PyTaskRef>(m, "TaskRef")
      .def("ready", [](const py::PyTaskRef& t) { return t.task.ready(); })
      .def("__repr__", [](const py::PyTaskRef&) { return std::string("TaskRef()"); });
  pyb::class_<py::RemoteFunction>(m, "RemoteFunction")
      .def_property_readonly("name", [](const py::RemoteFunction& f) { return f.name; })
      .def("remote",
           [](const py::RemoteFunction& f, pyb::args args, pyb::kwargs kwargs) {
             return py::start_remote(f, args, kwargs);
           })
      .def("__call__", [](const py::RemoteFunction& f, pyb::args, pyb::kwargs) {
        py::raise_type_error("Remote functions cannot be called directly. Instead of running '" +
                             f.name + "()', try '" + f.name + ".remote()'.");
      });

  m.def(
      "init",
      [](pyb::object num_cpus, bool ignore_reinit_error) {
        const int n = num_cpus.is_none() ? pool::cpu_count() : num_cpus.cast<int>();
        if (n < 1) throw std::invalid_argument("num_cpus must be >= 1");
        if (pool::is_initialized() && !ignore_reinit_error)
          throw std::runtime_error("the worker pool is already running");
        pool::init(n);
      },
      pyb::arg("num_cpus") = pyb::none(), pyb::arg("ignore_reinit_error") = true,
      "Starts the pool with num_cpus workers (the processor count when None); a pool "
      "that already runs is kept as it is, or RuntimeError when ignore_reinit_error is false.");
  m.def("is_initialized", &pool::is_initialized);
  m.def("num_workers", &pool::num_workers, "Worker count of the running pool, 0 before init.");
  m.def("cpu_count", &pool::cpu_count,
        "Processor count; the environment variable ZORVEX_CPU_COUNT overrides it.");
  m.def("capped_cpu_count", &pool::capped_cpu_count, pyb::arg("cap") = 12,
        "min(cpu_count(), cap).");
  m.def(
      "put", [](pyb::object value) { return py::put_value(value); }, pyb::arg("value"),
      "Stores the value once and returns its handle.");
  m.def(
      "get", [](pyb::object handles) { return get_handles(handles); }, pyb::arg("handles"),
      "The value behind a handle, or the values behind a list of handles in order.");
  // (the classes are registered just above; no import of this module here)
  m.attr("sum_rows") = pyb::cast(py::RemoteFunction{"sum_rows", &sum_rows_job});
  m.attr("CPU_COUNT_ENV") = pool::kCpuCountEnv;
}
