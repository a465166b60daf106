#include "core/pool.h"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>

namespace zorvex::pool {

namespace {

struct Workers {
  explicit Workers(int n) : count(n) {
    // The arena's workers come from oneTBB's global thread pool, which by
    // default holds one thread fewer than the machine has; callers never join
    // the arena (they only enqueue), so make room for all n workers.
    if (n + 1 > tbb::info::default_concurrency())
      limit = std::make_unique<tbb::global_control>(
          tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n) + 1);
    arena.initialize(n, 0);
  }
  int count;
  std::unique_ptr<tbb::global_control> limit;
  tbb::task_arena arena;
};

std::mutex g_start_mu;
// Never freed: the pool lives as long as the process, and tearing worker
// threads down during static destruction only invites shutdown-order trouble.
std::atomic<Workers*> g_workers{nullptr};

Workers* running_or_start() {
  Workers* w = g_workers.load(std::memory_order_acquire);
  if (w) return w;
  init(cpu_count());
  return g_workers.load(std::memory_order_acquire);
}

}  // namespace

int cpu_count() {
  if (const char* env = std::getenv(kCpuCountEnv)) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(env, &end, 10);
    if (errno == 0 && end != env && *end == '\0' && v >= 1 &&
        v <= std::numeric_limits<int>::max())
      return static_cast<int>(v);
  }
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

int capped_cpu_count(int cap) {
  if (cap < 1) throw std::invalid_argument("cap must be >= 1");
  return std::min(cpu_count(), cap);
}

bool init(int num_workers) {
  if (num_workers < 1) throw std::invalid_argument("num_cpus must be >= 1");
  std::lock_guard<std::mutex> lock(g_start_mu);
  if (g_workers.load(std::memory_order_acquire)) return false;
  g_workers.store(new Workers(num_workers), std::memory_order_release);
  return true;
}

bool is_initialized() { return g_workers.load(std::memory_order_acquire) != nullptr; }

int num_workers() {
  const Workers* w = g_workers.load(std::memory_order_acquire);
  return w ? w->count : 0;
}

std::vector<Range> partition(std::size_t n_items, int n_parts) {
  if (n_parts < 1) throw std::invalid_argument("n_parts must be >= 1");
  const std::size_t n = static_cast<std::size_t>(n_parts);
  const std::size_t base = n_items / n, extra = n_items % n;
  std::vector<Range> out;
  out.reserve(n);
  std::size_t first = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t len = base + (i < extra ? 1 : 0);
    out.push_back({first, first + len});
    first += len;
  }
  return out;
}

namespace detail {

std::uint64_t next_object_id() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

void enqueue(std::function<void()> job) {
  running_or_start()->arena.enqueue(std::move(job));
}

}  // namespace detail

}  // namespace zorvex::pool
