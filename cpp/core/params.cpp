/*
 * Implements the typed reads that every Params shares, built on the virtual get(), plus MapParams'
 * map lookups. Each typed read fetches the raw Value once and tries the alternatives it accepts in
 * a fixed order. If none matches, it throws TypeError naming the key. The bounded reads first call
 * a typed read, then throw std::invalid_argument when the value falls outside its range.
 */
#include "core/params.h"

#include <cmath>

#include "core/errors.h"

namespace zorvex {

namespace {
// Marked noreturn so that the typed reads can end on this call with no return statement after it.
[[noreturn]] void type_error(const std::string& key, const char* want) {
  throw TypeError("parameter '" + key + "' must be " + want);
}
}  // namespace

bool Params::get_bool(const std::string& key) const {
  const Value val = get(key);
  // A missing key still throws from get(); only a key that is present and holds None reads as
  // false.
  if (val.is_none()) return false;
  if (val.is_bool()) return std::get<bool>(val.v);
  if (val.is_int()) return std::get<std::int64_t>(val.v) != 0;
  if (val.is_real()) return std::get<double>(val.v) != 0.0;
  if (val.is_str()) return !std::get<std::string>(val.v).empty();
  if (val.is_rows()) return !std::get<Rows>(val.v).empty();
  // The six other alternatives are handled above, so what remains is the list of numbers: an empty
  // list reads false, while {0.0} reads true.
  return !std::get<std::vector<double>>(val.v).empty();
}

std::int64_t Params::get_int(const std::string& key) const {
  const Value val = get(key);
  if (val.is_bool()) return std::get<bool>(val.v) ? 1 : 0;
  if (val.is_int()) return std::get<std::int64_t>(val.v);
  if (val.is_real()) {
    const double d = std::get<double>(val.v);
    // Only finite whole reals convert: 3.0 gives 3, while 3.5, NaN and infinity fall through to
    // the TypeError.
    if (std::isfinite(d) && d == std::floor(d)) {
      // A whole real beyond the 64-bit range has no integer to convert to.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
        throw std::invalid_argument(key + " is too large for an integer");
      return static_cast<std::int64_t>(d);
    }
  }
  type_error(key, "an integer");
}

double Params::get_real(const std::string& key) const {
  const Value val = get(key);
  if (val.is_bool()) return std::get<bool>(val.v) ? 1.0 : 0.0;
  if (val.is_int()) return static_cast<double>(std::get<std::int64_t>(val.v));
  if (val.is_real()) return std::get<double>(val.v);
  type_error(key, "a number");
}

Number Params::get_number(const std::string& key) const {
  const Value val = get(key);
  // Truth values and integers are flagged as integers, but a real stays real even when whole, so
  // 2.0 reports is_int false.
  if (val.is_bool()) return {std::get<bool>(val.v) ? 1.0 : 0.0, true};
  if (val.is_int()) return {static_cast<double>(std::get<std::int64_t>(val.v)), true};
  if (val.is_real()) return {std::get<double>(val.v), false};
  type_error(key, "a number");
}

std::string Params::get_str(const std::string& key) const {
  const Value val = get(key);
  if (val.is_str()) return std::get<std::string>(val.v);
  type_error(key, "a text");
}

std::vector<double> Params::get_list(const std::string& key) const {
  const Value val = get(key);
  if (val.is_list()) return std::get<std::vector<double>>(val.v);
  type_error(key, "a list of numbers");
}

Rows Params::get_rows(const std::string& key) const {
  const Value val = get(key);
  if (val.is_rows()) return std::get<Rows>(val.v);
  if (val.is_list()) {
    Rows out;
    // A flat list becomes a column of one-element rows: {1, 2} gives {{1}, {2}}.
    for (double d : std::get<std::vector<double>>(val.v)) out.push_back({d});
    return out;
  }
  type_error(key, "rows of numbers");
}

std::vector<std::string> Params::get_str_list(const std::string& key) const {
  const Value val = get(key);
  if (!val.is_str()) type_error(key, "a list of names");
  const std::string& text = std::get<std::string>(val.v);
  std::vector<std::string> out;
  size_t start = 0;
  // The <= test runs one more pass after the last comma, so a trailing comma or empty text yields
  // one final empty piece, which the emptiness check drops. For example, "a, ,b" yields {"a", "b"}
  // and "" yields no names.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    const size_t a = item.find_first_not_of(" \t");
    const size_t b = item.find_last_not_of(" \t");
    // A piece of only blanks has no non-blank position, so it becomes empty; otherwise b is valid
    // whenever a is.
    item = a == std::string::npos ? std::string() : item.substr(a, b - a + 1);
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

std::int64_t Params::get_int_at_least(const std::string& key, std::int64_t min) const {
  const std::int64_t v = get_int(key);
  if (v < min)
    throw std::invalid_argument(key + " must be at least " + std::to_string(min) + ", got " +
                                std::to_string(v));
  return v;
}

std::int64_t Params::get_int_in(const std::string& key, std::int64_t lo, std::int64_t hi) const {
  const std::int64_t v = get_int(key);
  if (v < lo || v > hi)
    throw std::invalid_argument(key + " must lie between " + std::to_string(lo) + " and " +
                                std::to_string(hi) + ", got " + std::to_string(v));
  return v;
}

int Params::get_line_thickness(const std::string& key) const {
  constexpr std::int64_t kThickest = 32767;  // OpenCV's MAX_THICKNESS
  // The upper bound fits in int, so the cast keeps the value unchanged.
  return static_cast<int>(get_int_in(key, 1, kThickest));
}

double Params::get_real_positive(const std::string& key) const {
  const double v = get_real(key);
  // The negated comparison also rejects NaN, and isfinite rejects positive infinity.
  if (!(v > 0.0) || !std::isfinite(v))
    throw std::invalid_argument(key + " must be a positive number");
  return v;
}

Value MapParams::get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw KeyError(key);
  return it->second;
}

std::vector<std::string> MapParams::keys() const {
  std::vector<std::string> out;
  // Keys come out in the map's sorted order.
  out.reserve(values_.size());
  for (const auto& kv : values_) out.push_back(kv.first);
  return out;
}

}  // namespace zorvex
