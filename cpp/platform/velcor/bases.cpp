/*
 * Implements the viewer and detector bases and the two parameter loaders. A viewer run asks the
 * object for its model once, then turns each frame into an image through gui_process_single and
 * hands it to the display hook. Configuration text files are read by inih into raw strings, which
 * parse_value then types one by one. JSON parameter files are read through OpenCV's FileStorage
 * and typed by the kind of each node. Both loaders fill a fresh MapParams.
 */
#include "platform/velcor/bases.h"

#include <ini.h>

#include <cctype>
#include <opencv2/core/persistence.hpp>
#include <cstdlib>
#include <stdexcept>

#include "core/display.h"
#include "core/errors.h"

namespace zorvex::velcor {

void DetGui::show_image(const std::string& title, const cv::Mat& image) const {
  display_show(title, image);
}

// Every access to the parameter set goes through here, so a detector built without one fails with
// a clear error at first use.
Params& BasDetect::params() const {
  if (!args_) throw std::invalid_argument("the detector has no parameter set");
  return *args_;
}

cv::Mat DetGuiObj::gui_process_single(const RGBD& rgbd, int method_ind, const std::string&,
                                      const std::string& disp_mode) {
  // The filename argument is unused here; method 0 is simply the frame's display image in the
  // asked mode.
  if (method_ind != 0)
    throw std::invalid_argument("method_ind " + std::to_string(method_ind) +
                                " is not a method of this viewer object (only 0)");
  return rgbd.disp(disp_mode);
}

std::vector<cv::Mat> gui_run(DetGuiObj& obj, const std::vector<RGBD>& frames, int method_ind,
                             const std::string& disp_mode, const std::string& title) {
  // get_model runs before the first frame, even when frames is empty.
  obj.get_model();
  std::vector<cv::Mat> out;
  out.reserve(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    // Each frame is named frame0, frame1, … by its position in frames.
    out.push_back(obj.gui_process_single(frames[i], method_ind, "frame" + std::to_string(i),
                                         disp_mode));
    display_show(title, out.back());
  }
  return out;
}

namespace {

std::string trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

// Tries an integer first, and the whole text must be consumed: "3" gives the integer 3, while
// "3.5" or "1e3" stop strtoll early and are then read by strtod as reals.
bool parse_number(const std::string& s, Value* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long long i = std::strtoll(s.c_str(), &end, 10);
  if (*end == '\0') {
    *out = Value(i);
    return true;
  }
  const double d = std::strtod(s.c_str(), &end);
  if (*end == '\0') {
    *out = Value(d);
    return true;
  }
  return false;
}

// The order of tests decides the type: truth words and None first, then numbers, then bracketed
// lists, then quoted and plain text. So "1" becomes an integer, never the text "1".
Value parse_value(const std::string& raw) {
  const std::string s = trim(raw);
  if (s == "True" || s == "true") return Value(true);
  if (s == "False" || s == "false") return Value(false);
  if (s == "None") return Value();
  Value v;
  if (parse_number(s, &v)) return v;
  if (s.size() >= 2 && ((s.front() == '(' && s.back() == ')') || (s.front() == '[' && s.back() == ']'))) {
    std::vector<double> items;
    std::string inner = s.substr(1, s.size() - 2), item;
    bool ok = true;
    size_t start = 0;
    // Every comma-separated item must be a number, or the whole value falls through to text, e.g.
    // "(1, a)" stays the text "(1, a)". Empty items are skipped, so "()" gives an empty list and
    // "[1,,2]" gives [1, 2].
    while (ok && start <= inner.size()) {
      size_t comma = inner.find(',', start);
      if (comma == std::string::npos) comma = inner.size();
      item = trim(inner.substr(start, comma - start));
      start = comma + 1;
      if (item.empty()) continue;  // trailing comma or empty list
      Value iv;
      // Integer items are widened to double, so each list holds reals.
      if (parse_number(item, &iv))
        items.push_back(iv.is_int() ? double(std::get<std::int64_t>(iv.v)) : std::get<double>(iv.v));
      else
        ok = false;
    }
    if (ok) return Value(items);
  }
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
    return Value(s.substr(1, s.size() - 2));
  return Value(s);
}

}  // namespace

std::map<std::string, std::string> read_config_file(const std::string& path) {
  std::map<std::string, std::string> out;
  // The callback stores each key with its value and ignores section names. Returning 1 tells inih
  // to go on, and assigning by key lets a later duplicate overwrite an earlier one.
  const int err = ini_parse(
      path.c_str(),
      [](void* user, const char*, const char* name, const char* value) -> int {
        auto* m = static_cast<std::map<std::string, std::string>*>(user);
        if (name) (*m)[name] = value ? value : "";
        return 1;
      },
      &out);
  // inih reports a negative result when the file cannot be opened and a positive one as the line
  // of the first syntax error.
  if (err < 0) throw OSError("cannot read configuration file '" + path + "'");
  if (err > 0)
    throw std::invalid_argument("syntax error in configuration file '" + path + "' at line " +
                                std::to_string(err));
  return out;
}

std::shared_ptr<MapParams> load_config_params(const std::string& path) {
  auto p = std::make_shared<MapParams>();
  for (const auto& kv : read_config_file(path)) p->set(kv.first, parse_value(kv.second));
  return p;
}

std::shared_ptr<MapParams> load_json_params(const std::string& path) {
  cv::FileStorage fs;
  try {
    // A malformed file makes OpenCV throw while opening, which becomes a parse error; a file that
    // merely fails to open is an OSError below.
    fs.open(path, cv::FileStorage::READ | cv::FileStorage::FORMAT_JSON);
  } catch (const cv::Exception&) {
    throw std::invalid_argument("cannot parse the parameter file " + path);
  }
  if (!fs.isOpened()) throw OSError("cannot read the parameter file " + path);
  auto p = std::make_shared<MapParams>();
  const cv::FileNode root = fs.root();
  // Only top-level members are read. Integers are stored as int and reals as double, so 3 and 3.0
  // load with different types.
  for (const cv::FileNode& n : root) {
    const std::string key = n.name();
    if (n.isInt()) {
      p->set(key, static_cast<int>(n));
    } else if (n.isReal()) {
      p->set(key, static_cast<double>(n));
    } else if (n.isString()) {
      p->set(key, static_cast<std::string>(n));
    } else if (n.isSeq()) {
      std::vector<double> values;
      // A list element of any other kind, such as text, an object or a nested list, refuses the
      // whole file.
      for (const cv::FileNode& item : n) {
        if (!item.isInt() && !item.isReal())
          throw std::invalid_argument("parameter '" + key + "' must be a list of numbers");
        values.push_back(static_cast<double>(item));
      }
      p->set(key, values);
    } else if (n.isNone()) {
      p->set(key, Value());
    } else {
      throw std::invalid_argument("parameter '" + key + "' is neither a number, a text nor a list");
    }
  }
  return p;
}

}  // namespace zorvex::velcor
