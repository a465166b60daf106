#pragma once
// Configuration files of the patch classifier: INI files read with inih.
//
// Every option of every section becomes one parameter of the classifier's
// parameter set (section names only group the options; an option given in
// two sections is refused). Values are written as the host would type them:
//   true / false / yes / no / on / off      truth values (any case)
//   None                                    no value
//   12, -3                                  integers
//   0.5, 1e-3                               reals
//   a, b, c   [a, b]   (32, 32, 3)   x,    lists (a tuple when in parentheses;
//                                          a trailing comma makes a list of one)
//   (40, 40), (56, 56)   [[1, 2], [3, 4]]  lists of lists (rows of numbers)
//   anything else                           text ("quotes" are removed)
// Lines starting with '#' or ';' are comments. The path options `weights` and
// `dataset_root`, when relative, are taken relative to the file's folder, so a
// configuration works from any working directory.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/params.h"

namespace zorvex {

struct ConfigValue {
  enum Kind { None, Bool, Int, Real, Str, List };
  Kind kind = None;
  bool b = false;
  std::int64_t i = 0;
  double r = 0.0;
  std::string s;
  std::vector<ConfigValue> items;
  bool tuple = false;  // a list written in parentheses

  bool is_number() const { return kind == Int || kind == Real; }
};

struct ConfigEntry {
  std::string section;
  std::string key;
  std::string raw;
  ConfigValue value;
};

ConfigValue parse_config_value(const std::string& raw);

// Reads a configuration file. OSError when it cannot be opened, ValueError
// (std::invalid_argument) naming the line of a syntax error or the option
// given twice.
std::vector<ConfigEntry> read_config_file(const std::string& path);

// The entries as a C++ parameter set: numeric lists become lists of numbers,
// lists of numeric lists rows, lists of names a comma-separated text (read
// back with get_str_list).
std::shared_ptr<MapParams> config_params(const std::vector<ConfigEntry>& entries);

// The options that hold paths resolved against the file's folder.
bool is_path_option(const std::string& key);

}  // namespace zorvex
