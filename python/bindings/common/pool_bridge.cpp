/*
 * Moves host values into and out of the pool's object store and runs remote tasks. put_value
 * stores arrays the core can read as cloned matrices and everything else as a HostObject.
 * stored_value and resolve turn handles back into host objects, and resolve_mat gives matrices
 * that workers can read without the lock. start_remote submits a binder's Job, and gather_tasks
 * waits and then runs each Finisher under the lock. Each entry point imports zorvex.platform.pool
 * first so the handle classes are registered before isinstance checks or casts.
 */
#include "common/pool_bridge.h"

#include <pybind11/numpy.h>

#include "common/toolkit.h"
#include "core/errors.h"

namespace zorvex::py {

HostObject::~HostObject() {
  if (!obj_) return;
  // Once the interpreter is finalised, the reference is abandoned rather than decremented with no
  // interpreter to receive it.
  if (!Py_IsInitialized()) {
    obj_.release();  // the interpreter is gone: nothing left to release into
    return;
  }
  // The destructor can run on a worker thread that does not hold the lock, so the lock is acquired
  // before the object is dropped.
  pyb::gil_scoped_acquire gil;
  obj_ = pyb::object();
}

namespace {

// Accepts 2 or 3 axes with the listed integer and float widths only. For example, uint32 or bool
// arrays, and 1-axis arrays, return false and are stored as a host copy instead.
bool core_readable(const pyb::array& arr) {
  if (arr.ndim() < 2 || arr.ndim() > 3) return false;
  const char kind = arr.dtype().kind();
  const auto size = arr.dtype().itemsize();
  if (kind == 'u') return size == 1 || size == 2;
  if (kind == 'i') return size == 1 || size == 2 || size == 4;
  if (kind == 'f') return size == 4 || size == 8;
  return false;
}

void import_pool_module() { pyb::module_::import("zorvex.platform.pool"); }

}  // namespace

PyObjectRef put_value(pyb::handle value) {
  import_pool_module();
  if (pyb::isinstance<PyObjectRef>(value)) return value.cast<PyObjectRef>();
  if (pyb::isinstance<pyb::array>(value)) {
    pyb::array arr = pyb::reinterpret_borrow<pyb::array>(value);
    // The clone keeps later writes by the host from reaching the stored matrix.
    if (core_readable(arr)) return {pool::put(mat_from(arr, false, "value").clone())};
    // The copy is made read-only so no holder of the handle can change what others see.
    pyb::object copy = pyb::module_::import("numpy").attr("array")(arr, pyb::arg("copy") = true);
    copy.attr("setflags")(pyb::arg("write") = false);
    return {pool::put(HostObject(copy))};
  }
  return {pool::put(HostObject(pyb::reinterpret_borrow<pyb::object>(value)))};
}

pyb::object stored_value(const PyObjectRef& ref) {
  if (ref.ref.holds<HostObject>()) return ref.ref.as<HostObject>()->object();
  if (ref.ref.holds<cv::Mat>()) {
    // A heap shared_ptr owned by the capsule keeps the stored matrix alive for as long as the
    // array view exists.
    auto keep = new std::shared_ptr<const cv::Mat>(ref.ref.as<cv::Mat>().shared());
    pyb::capsule owner(keep, [](void* p) { delete static_cast<std::shared_ptr<const cv::Mat>*>(p); });
    pyb::array view = view_array(**keep, false, owner);
    return std::move(view);
  }
  throw zorvex::TypeError("the stored value has no host form");
}

pyb::object resolve(pyb::handle arg) {
  import_pool_module();
  if (pyb::isinstance<PyObjectRef>(arg)) return stored_value(arg.cast<PyObjectRef>());
  return pyb::reinterpret_borrow<pyb::object>(arg);
}

std::shared_ptr<const cv::Mat> resolve_mat(pyb::handle arg, const char* what) {
  import_pool_module();
  if (pyb::isinstance<PyObjectRef>(arg)) {
    const PyObjectRef ref = arg.cast<PyObjectRef>();
    if (ref.ref.holds<cv::Mat>()) return ref.ref.as<cv::Mat>().shared();
    // A stored host object is converted and cloned, so workers never touch the host object itself.
    return std::make_shared<const cv::Mat>(mat_from(stored_value(ref), false, what).clone());
  }
  return std::make_shared<const cv::Mat>(mat_from(arg, false, what).clone());
}

pyb::object make_remote_function(const std::string& name, Binder binder) {
  import_pool_module();
  return pyb::cast(RemoteFunction{name, std::move(binder)});
}

PyTaskRef start_remote(const RemoteFunction& fn, const pyb::args& args,
                       const pyb::kwargs& kwargs) {
  Job job = fn.binder(args, kwargs);
  return {pool::submit(std::move(job))};
}

pyb::list gather_tasks(const std::vector<PyTaskRef>& tasks) {
  {
    // All tasks are awaited with the lock released so workers and other host threads can proceed.
    // Results are then collected in order, and the first failing task in list order raises.
    pyb::gil_scoped_release nogil;
    for (const auto& t : tasks) t.task.wait();
  }
  pyb::list out;
  for (const auto& t : tasks) {
    // The Finisher runs here with the lock held, since it builds host objects.
    const Finisher finish = t.task.get();  // rethrows the task's error
    out.append(finish());
  }
  return out;
}

}  // namespace zorvex::py
