/*
 * Tests the process-wide worker pool. The worker count comes from an environment override or the
 * hardware, optionally capped; only the first init starts workers, and later calls return false
 * and change nothing, so tests in one process share whatever pool started first. The tests check
 * that partition and split_list cover items in order, that map_parts and map_ranges return results
 * in submission order and match a serial loop, and that a throwing task reaches the caller. They
 * also check that nested waits finish and that store handles keep their id and type.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/pool.h"

using namespace zorvex;

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The previous value is saved before any change, and a null value unsets the variable instead of
  // setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Puts back the saved value, or unsets the variable when there was none before.
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A per-angle "search" whose cost varies with the angle, so parts finish out
// of order; its value depends only on the angle and the shared frame.
double search_angle(const std::vector<double>& frame, double angle) {
  double acc = 0.0;
  // The repeat count, 200 to 1099 depending on the angle, makes parts take different times, so
  // they finish out of order.
  const int reps = 200 + static_cast<int>(angle) * 37 % 900;
  for (int r = 0; r < reps; ++r)
    for (size_t i = 0; i < frame.size(); i += 7) acc += std::sin(frame[i] * 0.01 + angle * r);
  return acc;
}

}  // namespace

TEST(Pool, CpuCountOverride) {
  // hardware_concurrency may report 0, so the expected count never falls below 1.
  const int hw = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  const struct {
    const char* value;
    int count;
    int capped;
  } cases[] = {{"32", 32, 12}, {"12", 12, 12}, {"4", 4, 4},  {"1", 1, 1},
               {"0", hw, std::min(hw, 12)},    {"-3", hw, std::min(hw, 12)},
               {"abc", hw, std::min(hw, 12)},  {"7x", hw, std::min(hw, 12)},
               {"", hw, std::min(hw, 12)},     {nullptr, hw, std::min(hw, 12)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    ScopedEnv env(pool::kCpuCountEnv, c.value);
    EXPECT_EQ(pool::cpu_count(), c.count);
    EXPECT_EQ(pool::capped_cpu_count(12), c.capped);
  }
  EXPECT_THROW(pool::capped_cpu_count(0), std::invalid_argument);
}

TEST(Pool, RepeatedStartsAreIgnored) {
  EXPECT_THROW(pool::init(0), std::invalid_argument);
  pool::init(3);  // starts the pool unless an earlier test of this process did
  ASSERT_TRUE(pool::is_initialized());
  const int n = pool::num_workers();
  ASSERT_GE(n, 1);
  // A second init returns false and leaves the worker count unchanged, whether it asks for more
  // workers or fewer.
  EXPECT_FALSE(pool::init(n + 5));
  EXPECT_FALSE(pool::init(1));
  EXPECT_EQ(pool::num_workers(), n);
}

TEST(Pool, PartitionsCoverTheItemsInOrder) {
  using R = pool::Range;
  const struct {
    size_t items;
    int parts;
    std::vector<R> expected;
  } cases[] = {
      {10, 3, {{0, 4}, {4, 7}, {7, 10}}},
      {37, 1, {{0, 37}}},
      {2, 4, {{0, 1}, {1, 2}, {2, 2}, {2, 2}}},
      {0, 2, {{0, 0}, {0, 0}}},
      {12, 12, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6},
                {6, 7}, {7, 8}, {8, 9}, {9, 10}, {10, 11}, {11, 12}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pool::partition(c.items, c.parts), c.expected);
  EXPECT_THROW(pool::partition(5, 0), std::invalid_argument);

  const std::vector<int> angles = {0, 15, 30, 45, 60, 75, 90};
  // The same sizing applies to lists: 7 angles into 3 parts give 3, 2 and 2.
  const auto parts = pool::split_list(angles, 3);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0], (std::vector<int>{0, 15, 30}));
  EXPECT_EQ(parts[1], (std::vector<int>{45, 60}));
  EXPECT_EQ(parts[2], (std::vector<int>{75, 90}));
}

TEST(Pool, SameResultsAsASerialLoop) {
  pool::init(pool::capped_cpu_count(12));
  std::vector<double> frame(4000);
  std::iota(frame.begin(), frame.end(), 0.0);
  const auto shared = pool::put(frame);
  // Overwriting the local vector after put checks that the store keeps its own copy.
  frame.assign(frame.size(), -1.0);  // the store holds its own copy

  std::vector<double> angles;
  for (double a = 0; a < 180 + 7.5; a += 7.5) angles.push_back(a);
  std::vector<double> serial;
  for (double a : angles) serial.push_back(search_angle(*shared, a));

  // 0 to 180 in steps of 7.5 gives 25 angles, so 40 parts leaves some parts empty, and their empty
  // results must join without gaps.
  for (int n_parts : {1, 3, pool::num_workers(), 12, 40}) {
    SCOPED_TRACE(n_parts);
    const auto parts = pool::split_list(angles, n_parts);
    const auto per_part = pool::map_parts<std::vector<double>>(
        static_cast<int>(parts.size()), [&parts, shared](int i) {
          std::vector<double> found;
          for (double a : parts[static_cast<size_t>(i)]) found.push_back(search_angle(*shared, a));
          return found;
        });
    std::vector<double> joined;
    for (const auto& p : per_part) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(joined, serial);  // bit for bit, in serial order
  }

  // Ranges of item indices, as the grid-point search uses them.
  const auto sums = pool::map_ranges<double>(angles.size(), 5, [&angles](pool::Range r) {
    double s = 0;
    for (size_t k = r.first; k < r.end; ++k) s += angles[k] * static_cast<double>(k);
    return s;
  });
  double whole = 0, parts_total = 0;
  for (size_t k = 0; k < angles.size(); ++k) whole += angles[k] * static_cast<double>(k);
  for (double s : sums) parts_total += s;
  ASSERT_EQ(sums.size(), 5u);
  // The ranges are summed separately and then added, in a different order from the whole sum, so
  // the check allows rounding with DOUBLE_EQ.
  EXPECT_DOUBLE_EQ(parts_total, whole);
  EXPECT_TRUE(pool::map_parts<int>(0, [](int) { return 1; }).empty());
}

TEST(Pool, ThrowingTaskReachesTheCallerAndThePoolStaysUsable) {
  pool::init(4);
  const int n = 16;
  std::atomic<int> finished{0};
  try {
    pool::map_parts<int>(n, [&finished](int i) -> int {
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
      finished.fetch_add(1);
      // invalid_argument is a logic_error and not a runtime_error, so the catch below matches only
      // if part 5's error is the one raised, even when part 11 finished first.
      if (i == 11) throw std::invalid_argument("part 11 failed");
      if (i == 5) throw std::runtime_error("part 5 failed");
      return i;
    });
    FAIL() << "no error reached the caller";
  } catch (const std::runtime_error& e) {
    // the first failing part in submission order wins, whatever finished first
    EXPECT_STREQ(e.what(), "part 5 failed");
  }
  // map_parts waits for all 16 tasks before it rethrows, so none is left running.
  EXPECT_EQ(finished.load(), n) << "every task ran to its end before the error was raised";

  // Single tasks: get() rethrows, and can be asked again.
  auto bad = pool::submit([]() -> int { throw std::out_of_range("index 9"); });
  EXPECT_THROW(bad.get(), std::out_of_range);
  // The stored exception stays in the future, so each later get rethrows it.
  EXPECT_THROW(bad.get(), std::out_of_range);
  EXPECT_TRUE(bad.failed());

  // The pool still serves work after the failures above.
  const auto squares = pool::map_parts<int>(n, [](int i) { return i * i; });
  for (int i = 0; i < n; ++i) EXPECT_EQ(squares[static_cast<size_t>(i)], i * i);
}

TEST(Pool, NestedWaitsDoNotDeadlock) {
  pool::init(2);
  // More outer parts than workers, each waiting for inner parts: the waiting
  // workers run the inner tasks themselves when nobody else is free.
  const auto outer = pool::map_parts<int>(6, [](int i) {
    const auto inner = pool::map_parts<int>(6, [i](int k) { return i * 10 + k; });
    return std::accumulate(inner.begin(), inner.end(), 0);
  });
  // Each inner sum is (10i + 0) + ... + (10i + 5) = 60i + 15.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(outer[static_cast<size_t>(i)], 60 * i + 15);
}

TEST(Pool, ObjectStoreHandles) {
  const auto ref = pool::put(std::string("padded frame"));
  // Copying into the type-erased handle keeps the id and the stored type, and as<> with any other
  // type throws.
  pool::ObjectRef erased = ref;
  EXPECT_EQ(erased.id(), ref.id());
  EXPECT_TRUE(erased.holds<std::string>());
  EXPECT_FALSE(erased.holds<int>());
  EXPECT_EQ(*erased.as<std::string>(), "padded frame");
  EXPECT_THROW(erased.as<double>(), std::invalid_argument);
  // Every put makes a new entry, even for equal values.
  EXPECT_NE(pool::put(1).id(), pool::put(1).id());
  EXPECT_FALSE(static_cast<bool>(pool::ObjectRef()));
}
