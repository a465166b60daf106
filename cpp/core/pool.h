#pragma once
// The task-parallel worker pool, on oneTBB.
//
// One pool per process. It is started once with a worker count; later starts
// are ignored and the first count stays. Shared inputs go into the object
// store once (put) and every task reads them through its handle; tasks run
// C++ only (never Python), share no mutable state and return their results by
// value; the caller gathers them in submission order. A task's error is
// carried back and rethrown in the thread that gathers it, after every task
// of the gather has finished, so a throwing task never leaves work behind or
// deadlocks the caller.
//
//   pool::init(pool::capped_cpu_count(12));
//   auto frame = pool::put(padded_frame);                  // shared, read-only
//   auto parts = pool::split_list(angles, pool::num_workers());
//   std::vector<Grips> found = pool::map_parts<Grips>(parts.size(), [&](int i) {
//     return search(*frame, parts[i]);                       // results in part order
//   });
//
// Waiting never deadlocks, also from inside a task: a thread that waits for a
// task that no worker has picked up yet runs it itself. (So while a caller
// waits, up to one more thread than the worker count may be busy.)
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace zorvex::pool {

// ---- processor count ------------------------------------------------------------
// Name of the environment variable that overrides the processor count.
inline constexpr const char* kCpuCountEnv = "ZORVEX_CPU_COUNT";
// The processor count: ZORVEX_CPU_COUNT when it holds a positive integer
// (read on every call), else what the system reports (at least 1). A value
// that is not a positive integer is ignored.
int cpu_count();
// min(cpu_count(), cap); cap < 1 throws std::invalid_argument.
int capped_cpu_count(int cap = 12);

// ---- start ---------------------------------------------------------------------------
// Starts the pool with `num_workers` workers. Returns true when this call
// started it, false when a pool already runs (the call changes nothing).
// num_workers < 1 throws std::invalid_argument (and starts nothing).
bool init(int num_workers);
bool is_initialized();
// Worker count of the running pool; 0 before the first start.
int num_workers();

// ---- object store ------------------------------------------------------------------
// A stored value is immutable and lives as long as any handle to it; a
// handle is cheap to copy and safe to read from every task at once.
template <class T>
class Ref {
 public:
  Ref() = default;
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }
  const std::shared_ptr<const T>& shared() const { return value_; }
  std::uint64_t id() const { return id_; }
  explicit operator bool() const { return static_cast<bool>(value_); }

 private:
  template <class U>
  friend Ref<std::decay_t<U>> put(U&& value);
  friend class ObjectRef;
  Ref(std::uint64_t id, std::shared_ptr<const T> v) : id_(id), value_(std::move(v)) {}
  std::uint64_t id_ = 0;
  std::shared_ptr<const T> value_;
};

namespace detail {
std::uint64_t next_object_id();
}

// Stores a copy (or the moved value) and returns its handle.
template <class U>
Ref<std::decay_t<U>> put(U&& value) {
  using T = std::decay_t<U>;
  return Ref<T>(detail::next_object_id(), std::make_shared<const T>(std::forward<U>(value)));
}

// A handle with its type erased (what the host layer passes around).
class ObjectRef {
 public:
  ObjectRef() = default;
  template <class T>
  ObjectRef(const Ref<T>& r) : id_(r.id_), value_(r.value_), type_(&typeid(T)) {}  // NOLINT

  std::uint64_t id() const { return id_; }
  explicit operator bool() const { return static_cast<bool>(value_); }
  template <class T>
  bool holds() const {
    return value_ && *type_ == typeid(T);
  }
  // The typed handle; std::invalid_argument when the value is of another type.
  template <class T>
  Ref<T> as() const {
    if (!holds<T>()) throw std::invalid_argument("stored object has another type");
    return Ref<T>(id_, std::static_pointer_cast<const T>(value_));
  }

 private:
  std::uint64_t id_ = 0;
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

// ---- tasks -------------------------------------------------------------------------
namespace detail {
// Hands a job to the pool's workers, starting the pool with cpu_count()
// workers when none runs yet. The job must not throw.
void enqueue(std::function<void()> job);

template <class R>
class TaskState {
 public:
  explicit TaskState(std::function<R()> fn) : fn_(std::move(fn)) {}

  // Runs the task unless another thread already claimed it.
  void run() {
    int expected = kPending;
    if (!phase_.compare_exchange_strong(expected, kRunning)) return;
    try {
      result_.emplace(fn_());
    } catch (...) {
      error_ = std::current_exception();
    }
    fn_ = nullptr;  // drop captured handles as soon as possible
    {
      std::lock_guard<std::mutex> lock(mu_);
      phase_.store(kDone);
    }
    done_.notify_all();
  }

  void wait() {
    run();  // a task nobody picked up yet runs right here
    std::unique_lock<std::mutex> lock(mu_);
    done_.wait(lock, [this] { return phase_.load() == kDone; });
  }

  bool ready() const { return phase_.load() == kDone; }
  const std::exception_ptr& error() const { return error_; }
  R& result() { return *result_; }

 private:
  static constexpr int kPending = 0, kRunning = 1, kDone = 2;
  std::atomic<int> phase_{kPending};
  std::function<R()> fn_;
  std::optional<R> result_;
  std::exception_ptr error_;
  std::mutex mu_;
  std::condition_variable done_;
};
}  // namespace detail

// The handle of one submitted task.
template <class R>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<R>> st) : st_(std::move(st)) {}
  // Waits for the task; rethrows its error, else returns (a copy of) its result.
  R get() const {
    st_->wait();
    if (st_->error()) std::rethrow_exception(st_->error());
    return st_->result();
  }
  // Like get(), but moves the result out; call it once.
  R take() const {
    st_->wait();
    if (st_->error()) std::rethrow_exception(st_->error());
    return std::move(st_->result());
  }
  // Waits without rethrowing.
  void wait() const { st_->wait(); }
  bool ready() const { return st_->ready(); }
  bool failed() const { return st_->ready() && static_cast<bool>(st_->error()); }
  explicit operator bool() const { return static_cast<bool>(st_); }

 private:
  std::shared_ptr<detail::TaskState<R>> st_;
};

// Starts one task (starting the pool with cpu_count() workers if none runs).
template <class F>
auto submit(F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  static_assert(!std::is_void_v<R>, "pool tasks return a value");
  auto st = std::make_shared<detail::TaskState<R>>(std::function<R()>(std::forward<F>(fn)));
  detail::enqueue([st] { st->run(); });
  return Task<R>(st);
}

// Waits for every task, then returns their results in the order of `tasks`
// (moved out: gather a task list once); when any failed, rethrows the error
// of the first failed one in that order.
template <class R>
std::vector<R> gather(const std::vector<Task<R>>& tasks) {
  for (const auto& t : tasks) t.wait();
  std::vector<R> out;
  out.reserve(tasks.size());
  for (const auto& t : tasks) out.push_back(t.take());
  return out;
}

// ---- parts of the work ------------------------------------------------------------
struct Range {
  std::size_t first = 0;
  std::size_t end = 0;  // exclusive
  std::size_t size() const { return end - first; }
  bool operator==(const Range& o) const { return first == o.first && end == o.end; }
};
// Exactly n_parts contiguous half-open ranges covering [0, n_items) in order;
// the first n_items % n_parts ranges hold one item more (numpy's
// array_split), so with fewer items than parts the last ranges are empty.
// n_parts < 1 throws std::invalid_argument.
std::vector<Range> partition(std::size_t n_items, int n_parts);

// The list cut into exactly n_parts consecutive runs, as partition() cuts it.
template <class T>
std::vector<std::vector<T>> split_list(const std::vector<T>& items, int n_parts) {
  std::vector<std::vector<T>> out;
  for (const Range& r : partition(items.size(), n_parts))
    out.emplace_back(items.begin() + static_cast<std::ptrdiff_t>(r.first),
                     items.begin() + static_cast<std::ptrdiff_t>(r.end));
  return out;
}

// fn(part) for part = 0 .. n_parts-1, one task each; results in part order.
// n_parts 0 gives no results; a negative count throws std::invalid_argument.
template <class R, class F>
std::vector<R> map_parts(int n_parts, F fn) {
  if (n_parts < 0) throw std::invalid_argument("n_parts must be >= 0");
  std::vector<Task<R>> tasks;
  tasks.reserve(static_cast<std::size_t>(n_parts));
  for (int i = 0; i < n_parts; ++i) tasks.push_back(submit([fn, i]() -> R { return fn(i); }));
  return gather(tasks);
}

// fn(range) over partition(n_items, n_parts); results in range order.
template <class R, class F>
std::vector<R> map_ranges(std::size_t n_items, int n_parts, F fn) {
  const std::vector<Range> ranges = partition(n_items, n_parts);
  return map_parts<R>(static_cast<int>(ranges.size()),
                      [fn, ranges](int i) -> R { return fn(ranges[static_cast<std::size_t>(i)]); });
}

}  // namespace zorvex::pool
