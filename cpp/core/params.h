#pragma once
// Parameter sets.
//
// A detector's parameters are a key-value set owned by the caller. The core
// reads each key at the point of use (so a missing key fails exactly where it
// is first needed) and writes a few keys back. Two implementations exist: a
// C++ map (MapParams, for C++ callers and tests) and one over a Python mapping
// or attribute object (in the bindings), which keeps the caller's very object.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace zorvex {

// Rows of numbers: a matrix or a list of pairs, given as a list of lists.
using Rows = std::vector<std::vector<double>>;

// A parameter value: None, truth value, integer, real, text, a list of
// numbers or a list of rows of numbers.
struct Value {
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string,
                               std::vector<double>, Rows>;
  Storage v;

  Value() = default;
  Value(bool b) : v(b) {}
  Value(int i) : v(std::int64_t(i)) {}
  Value(long i) : v(std::int64_t(i)) {}
  Value(long long i) : v(std::int64_t(i)) {}
  Value(double d) : v(d) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::vector<double> l) : v(std::move(l)) {}
  Value(Rows r) : v(std::move(r)) {}

  bool is_none() const { return std::holds_alternative<std::monostate>(v); }
  bool is_bool() const { return std::holds_alternative<bool>(v); }
  bool is_int() const { return std::holds_alternative<std::int64_t>(v); }
  bool is_real() const { return std::holds_alternative<double>(v); }
  bool is_str() const { return std::holds_alternative<std::string>(v); }
  bool is_list() const { return std::holds_alternative<std::vector<double>>(v); }
  bool is_rows() const { return std::holds_alternative<Rows>(v); }
};

// A number that remembers whether it was given as an integer ("int or real as given").
struct Number {
  double value = 0.0;
  bool is_int = false;
  std::int64_t as_int() const { return static_cast<std::int64_t>(value); }
};

class Params {
 public:
  virtual ~Params() = default;

  virtual bool has(const std::string& key) const = 0;
  // The raw value; throws KeyError / AttributeError when the key is missing.
  virtual Value get(const std::string& key) const = 0;
  virtual void set(const std::string& key, const Value& value) = 0;
  virtual std::vector<std::string> keys() const = 0;

  // Typed reads. Truth values follow the host's truthiness (0, 0.0, "", None,
  // empty list are false). Integers accept whole reals and truth values;
  // reals accept integers. Anything else raises TypeError naming the key.
  virtual bool get_bool(const std::string& key) const;
  virtual std::int64_t get_int(const std::string& key) const;
  virtual double get_real(const std::string& key) const;
  virtual Number get_number(const std::string& key) const;
  virtual std::string get_str(const std::string& key) const;
  virtual std::vector<double> get_list(const std::string& key) const;
  // Rows of numbers (a list of lists, a 2-D array); a flat list of numbers
  // is a column, one number per row. Rows may differ in length.
  virtual Rows get_rows(const std::string& key) const;
  // A list of names (class names, say). A text value is read as a
  // comma-separated list with blanks around the names removed.
  virtual std::vector<std::string> get_str_list(const std::string& key) const;

  // Reads that reject values which would make a computation crash, divide by
  // zero or never end: ValueError (std::invalid_argument) naming the key.
  std::int64_t get_int_at_least(const std::string& key, std::int64_t min) const;
  // An integer within [lo, hi] (sizes and offsets that pixel arithmetic in
  // ints must hold).
  std::int64_t get_int_in(const std::string& key, std::int64_t lo, std::int64_t hi) const;
  double get_real_positive(const std::string& key) const;
  // A line thickness to draw with: a whole number from 1 to 32767, the
  // thicknesses OpenCV draws a line with.
  int get_line_thickness(const std::string& key) const;
};

using ParamsPtr = std::shared_ptr<Params>;

// Parameters held in a C++ map; a missing key throws KeyError.
class MapParams : public Params {
 public:
  MapParams() = default;
  MapParams(std::initializer_list<std::pair<const std::string, Value>> init) : values_(init) {}

  bool has(const std::string& key) const override { return values_.count(key) > 0; }
  Value get(const std::string& key) const override;
  void set(const std::string& key, const Value& value) override { values_[key] = value; }
  std::vector<std::string> keys() const override;

 private:
  std::map<std::string, Value> values_;
};

}  // namespace zorvex
