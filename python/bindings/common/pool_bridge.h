#pragma once
// The worker pool as the host sees it, and what other bindings use to run
// C++ task lists on it.
//
// - run_parts(n, fn): fn(part) for every part on the pool while the caller
//   has released the interpreter lock; results in part order, a part's error
//   rethrown (and mapped to the host's exception) once the lock is back.
// - Handles: ObjectRef (a value in the object store) and TaskRef (a started
//   task), both classes of zorvex.platform.pool.
// - Remote functions: make_remote_function(name, binder) gives a host object
//   whose .remote(*args, **kwargs) starts one task and returns its TaskRef.
//   The binder runs on the calling thread with the lock held: it reads the
//   arguments (resolve() / resolve_mat() see through object-store handles)
//   and returns the Job. The Job runs on a worker without the lock and must
//   not touch a single Python object; it returns a Finisher, which get()
//   calls with the lock held to build the host result.
#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/pool.h"

namespace zorvex::py {

namespace pyb = pybind11;

template <class R, class F>
std::vector<R> run_parts(int n_parts, F&& fn) {
  pyb::gil_scoped_release nogil;
  return pool::map_parts<R>(n_parts, std::forward<F>(fn));
}

// A host object kept in the object store; it is let go with the lock held.
class HostObject {
 public:
  explicit HostObject(pyb::object obj) : obj_(std::move(obj)) {}
  HostObject(HostObject&& other) noexcept : obj_(std::move(other.obj_)) {}
  HostObject(const HostObject&) = delete;
  HostObject& operator=(const HostObject&) = delete;
  ~HostObject();
  const pyb::object& object() const { return obj_; }

 private:
  pyb::object obj_;
};

using Finisher = std::function<pyb::object()>;
using Job = std::function<Finisher()>;
using Binder = std::function<Job(const pyb::args&, const pyb::kwargs&)>;

struct PyObjectRef {
  pool::ObjectRef ref;
};
struct PyTaskRef {
  pool::Task<Finisher> task;
};
struct RemoteFunction {
  std::string name;
  Binder binder;
};

// Stores a host value: a 2- or 3-axis array of a type the core reads
// (uint8, int8, uint16, int16, int32, float32, float64) as a private matrix
// copy that tasks can read; any other array as a read-only copy; any other
// value by reference (tasks never see it; the host gets the same object back).
PyObjectRef put_value(pyb::handle value);
// The value behind a handle as the host sees it: a stored matrix as a
// read-only array over the stored data, a host object as itself.
pyb::object stored_value(const PyObjectRef& ref);
// An argument seen through the object store: the stored value of an
// ObjectRef, else the argument itself.
pyb::object resolve(pyb::handle arg);
// A matrix that tasks may read without the lock: the stored matrix of an
// ObjectRef (shared, not copied) or a private copy of an array argument.
std::shared_ptr<const cv::Mat> resolve_mat(pyb::handle arg, const char* what);

// A remote function object of zorvex.platform.pool (imported here if needed).
pyb::object make_remote_function(const std::string& name, Binder binder);
// Starts the task of one .remote() call.
PyTaskRef start_remote(const RemoteFunction& fn, const pyb::args& args, const pyb::kwargs& kwargs);
// Waits for the tasks (lock released), then builds their results in order;
// the first failed task's error is raised after all have finished.
pyb::list gather_tasks(const std::vector<PyTaskRef>& tasks);

}  // namespace zorvex::py
