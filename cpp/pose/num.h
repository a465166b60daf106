#pragma once
// Numbers and points of the pose types.
//
// The host keeps whole numbers whole: a centre given as (50, 40) stays a pair
// of integers after a shift by whole numbers, a depth sample of an integer
// depth image stays an integer, while anything computed through a division or
// a rotation is real. `Num` carries a value together with that distinction;
// the arithmetic below follows the host's rules (int op int is int, anything
// with a real is real).
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "core/errors.h"

namespace zorvex {

struct Num {
  double v = 0.0;
  bool is_int = false;

  constexpr Num() = default;
  constexpr Num(double value, bool integral) : v(value), is_int(integral) {}
  static constexpr Num integer(std::int64_t i) { return {static_cast<double>(i), true}; }
  static constexpr Num real(double d) { return {d, false}; }

  // Truncation toward zero (the host's int()); refuses NaN and infinities.
  std::int64_t to_int() const {
    if (!std::isfinite(v)) throw std::invalid_argument("cannot convert " + std::string(std::isnan(v) ? "float NaN" : "float infinity") + " to integer");
    if (!fits_int64(v)) throw std::invalid_argument("the number is too large for a 64-bit integer");
    return static_cast<std::int64_t>(v);
  }
  // Strictly within the range of 64-bit integers, so that the negation of
  // the result is one too.
  static bool fits_int64(double d) { return d > -9223372036854775808.0 && d < 9223372036854775808.0; }
  bool operator==(const Num& o) const { return v == o.v && is_int == o.is_int; }
  bool operator!=(const Num& o) const { return !(*this == o); }
};

inline Num operator+(Num a, Num b) { return {a.v + b.v, a.is_int && b.is_int}; }
inline Num operator-(Num a, Num b) { return {a.v - b.v, a.is_int && b.is_int}; }
inline Num operator*(Num a, Num b) { return {a.v * b.v, a.is_int && b.is_int}; }

// A point (x, y) = (column, row).
struct PointN {
  Num x, y;
  bool operator==(const PointN& o) const { return x == o.x && y == o.y; }
  bool operator!=(const PointN& o) const { return !(*this == o); }
};

// The host's floor division of whole numbers.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A required number that may be missing: the host fails when it computes
// with None; so does this, with the host's wording.
inline const Num& need(const std::optional<Num>& n, const char* what) {
  if (!n) throw TypeError(std::string("unsupported operand type(s): '") + what + "' is None");
  return *n;
}

// A whole number used as an index or a count.
inline std::int64_t need_index(const std::optional<Num>& n, const char* what) {
  const Num& v = need(n, what);
  if (!v.is_int) throw TypeError(std::string(what) + " must be a whole number, not a real");
  // Whole numbers near the 64-bit limit (a sum of two large ones, say) have
  // no exact form here: refused rather than wrapped.
  if (!Num::fits_int64(v.v)) throw std::invalid_argument(std::string(what) + " is too large");
  return static_cast<std::int64_t>(v.v);
}

// One sample of a single-channel matrix, bounds-checked (never wraps),
// whole for integer element types.
inline Num mat_sample(const cv::Mat& m, std::int64_t row, std::int64_t col) {
  if (m.dims != 2 || row < 0 || col < 0 || row >= m.rows || col >= m.cols)
    throw std::out_of_range("index (" + std::to_string(row) + ", " + std::to_string(col) +
                            ") is out of bounds for a patch of " + std::to_string(m.rows) +
                            " x " + std::to_string(m.cols));
  const int r = static_cast<int>(row), c = static_cast<int>(col);
  switch (m.depth()) {
    case CV_8U: return Num::integer(m.at<uint8_t>(r, c * m.channels()));
    case CV_8S: return Num::integer(m.at<int8_t>(r, c * m.channels()));
    case CV_16U: return Num::integer(m.at<uint16_t>(r, c * m.channels()));
    case CV_16S: return Num::integer(m.at<int16_t>(r, c * m.channels()));
    case CV_32S: return Num::integer(m.at<int32_t>(r, c * m.channels()));
    case CV_32F: return Num::real(m.at<float>(r, c * m.channels()));
    default: return Num::real(m.at<double>(r, c * m.channels()));
  }
}

inline bool mat_is_integral(const cv::Mat& m) {
  const int d = m.depth();
  return d == CV_8U || d == CV_8S || d == CV_16U || d == CV_16S || d == CV_32S;
}

}  // namespace zorvex
