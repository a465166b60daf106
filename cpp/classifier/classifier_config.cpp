/*
 * Turns option text from an INI file into typed values and then into a MapParams. read_config_file
 * refuses a key already seen in any section, parses each value, and rewrites relative weights and
 * dataset_root paths against the file's folder. parse_config_value strips one enclosing bracket
 * pair, splits the rest at top-level commas, and hands each item to parse_scalar or back to
 * itself. config_params maps each kind onto a Value: numeric lists become number vectors, lists of
 * numeric lists become Rows, and lists of names become one comma-joined string.
 */
#include "classifier/classifier_config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "core/errors.h"
#include "core/image_io.h"
#include "core/ini.h"

namespace zorvex {

namespace {

// Accepts only an optional sign followed by digits; "" and a lone "-" fail. stoll throws for
// values beyond int64, so "99999999999999999999" falls through and becomes the Real 1e20.
bool parse_int(const std::string& s, std::int64_t& out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return false;
  try {
    out = std::stoll(s);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool parse_real(const std::string& s, double& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  out = std::strtod(s.c_str(), &end);
  // The whole string must be consumed: "1.5x" fails and becomes text.
  if (end != s.c_str() + s.size()) return false;
  // strtod also takes "inf", "nan" and hex forms; only plain decimals count.
  return s.find_first_not_of("0123456789+-.eE") == std::string::npos;
}

ConfigValue parse_scalar(const std::string& raw) {
  ConfigValue v;
  const std::string s = ini_strip(raw);
  // Text in matching quotes is kept as a string with no further typing: '12' stays the text 12.
  if (s.size() >= 2 && ((s.front() == '"' && s.back() == '"') || (s.front() == '\'' && s.back() == '\''))) {
    v.kind = ConfigValue::Str;
    v.s = s.substr(1, s.size() - 2);
    return v;
  }
  const std::string l = ini_lower(s);
  // None in any case leaves the default kind None.
  if (l == "none") return v;
  if (l == "true" || l == "yes" || l == "on") {
    v.kind = ConfigValue::Bool;
    v.b = true;
  } else if (l == "false" || l == "no" || l == "off") {
    // b stays at its default false.
    v.kind = ConfigValue::Bool;
  } else if (parse_int(s, v.i)) {
    v.kind = ConfigValue::Int;
  } else if (parse_real(s, v.r)) {
    v.kind = ConfigValue::Real;
  } else {
    v.kind = ConfigValue::Str;
    v.s = s;
  }
  return v;
}

}  // namespace

namespace {
// True when the bracket that opens `s` is closed by its last character
// ("(1, 2)" but not "(1, 2), (3, 4)").
bool wholly_bracketed(const std::string& s) {
  if (s.size() < 2 || !((s.front() == '[' && s.back() == ']') || (s.front() == '(' && s.back() == ')')))
    return false;
  int level = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '(' || s[i] == '[') ++level;
    if (s[i] == ')' || s[i] == ']') --level;
    if (level == 0) return i + 1 == s.size();
  }
  return false;
}
}  // namespace

ConfigValue parse_config_value(const std::string& raw) {
  std::string s = ini_strip(raw);
  bool bracketed = false, tuple = false;
  if (wholly_bracketed(s)) {
    tuple = s.front() == '(';
    bracketed = true;
    s = ini_strip(s.substr(1, s.size() - 2));
  }
  // The string counts as one quoted text only when its opening quote appears again only at the
  // end, so 'a', 'b' is split into a list.
  const bool quoted = s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front() &&
                      s.find(s.front(), 1) == s.size() - 1;
  // Unbracketed text with no comma, or wholly quoted text, is a scalar; a bracketed value is
  // always a list, so [5] is a list of one.
  if (!bracketed && (quoted || s.find(',') == std::string::npos)) return parse_scalar(s);
  ConfigValue list;
  list.kind = ConfigValue::List;
  list.tuple = tuple;
  // Items are split at the commas outside brackets; a bracketed item is a
  // list of its own ("(40, 40), (56, 56)" is a list of two pairs).
  size_t start = 0;
  int level = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    // A comma is imagined after the last character so the final item is flushed by the same code.
    const char c = i < s.size() ? s[i] : ',';
    if (c == '(' || c == '[') ++level;
    // The level > 0 guard keeps a stray closing bracket from driving the level negative.
    if ((c == ')' || c == ']') && level > 0) --level;
    if (c != ',' || level > 0) continue;
    const std::string item = ini_strip(s.substr(start, i - start));
    start = i + 1;
    // Empty items are skipped, so "x," gives a list of one and "()" an empty list.
    if (item.empty()) continue;
    // Bracketed items recurse and keep their own tuple flag.
    list.items.push_back(wholly_bracketed(item) ? parse_config_value(item) : parse_scalar(item));
  }
  return list;
}

bool is_path_option(const std::string& key) { return key == "weights" || key == "dataset_root"; }

std::vector<ConfigEntry> read_config_file(const std::string& path) {
  std::vector<ConfigEntry> entries;
  for (const IniEntry& raw : read_ini_entries(path)) {
    // Compares against entries from every section, so the same key under two sections throws.
    for (const auto& e : entries)
      if (e.key == raw.name)
        throw std::invalid_argument(path + ": option '" + raw.name + "' is given twice");
    ConfigEntry e;
    e.section = raw.section;
    e.key = raw.name;
    e.raw = raw.value;
    e.value = parse_config_value(e.raw);
    entries.push_back(std::move(e));
  }
  const std::string dir = std::filesystem::path(path).parent_path().string();
  for (auto& e : entries) {
    // Only non-empty text that does not start with '/' is joined and normalised: ../w.pt in
    // cfg/a.cfg becomes w.pt.
    if (is_path_option(e.key) && e.value.kind == ConfigValue::Str && !e.value.s.empty() &&
        e.value.s.front() != '/')
      e.value.s = std::filesystem::path(join_path(dir, e.value.s)).lexically_normal().string();
  }
  return entries;
}

std::shared_ptr<MapParams> config_params(const std::vector<ConfigEntry>& entries) {
  auto p = std::make_shared<MapParams>();
  for (const auto& e : entries) {
    const ConfigValue& v = e.value;
    switch (v.kind) {
      case ConfigValue::None: p->set(e.key, Value()); break;
      case ConfigValue::Bool: p->set(e.key, Value(v.b)); break;
      case ConfigValue::Int: p->set(e.key, Value(static_cast<long long>(v.i))); break;
      case ConfigValue::Real: p->set(e.key, Value(v.r)); break;
      case ConfigValue::Str: p->set(e.key, Value(v.s)); break;
      case ConfigValue::List: {
        // An empty list counts as numeric and becomes an empty number vector; rows needs at least
        // one item.
        const bool numeric = std::all_of(v.items.begin(), v.items.end(),
                                         [](const ConfigValue& x) { return x.is_number(); });
        const bool rows = !v.items.empty() &&
                          std::all_of(v.items.begin(), v.items.end(), [](const ConfigValue& x) {
                            return x.kind == ConfigValue::List &&
                                   std::all_of(x.items.begin(), x.items.end(),
                                               [](const ConfigValue& y) { return y.is_number(); });
                          });
        if (rows) {
          Rows r;
          for (const auto& row : v.items) {
            std::vector<double> nums;
            // Every item here is Int or Real, so anything that is not Int is read from r.
            for (const auto& x : row.items) nums.push_back(x.kind == ConfigValue::Int ? double(x.i) : x.r);
            r.push_back(std::move(nums));
          }
          p->set(e.key, Value(std::move(r)));
        } else if (numeric) {
          std::vector<double> nums;
          for (const auto& x : v.items) nums.push_back(x.kind == ConfigValue::Int ? double(x.i) : x.r);
          p->set(e.key, Value(std::move(nums)));
        } else {
          // Any item that is not text, such as None, a truth value or a nested list, throws. Names
          // are joined without spaces: [a, b] gives "a,b".
          std::string joined;
          for (size_t i = 0; i < v.items.size(); ++i) {
            if (v.items[i].kind != ConfigValue::Str)
              throw std::invalid_argument("option '" + e.key + "': mixed list of names and values");
            if (i) joined += ",";
            joined += v.items[i].s;
          }
          p->set(e.key, Value(joined));
        }
        break;
      }
    }
  }
  return p;
}

}  // namespace zorvex
