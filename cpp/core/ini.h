#pragma once
// INI files, read with inih.
//
// read_ini_entries gives the raw entries in file order (the classifier's
// configuration builds on it). IniFile holds sections of options and reads
// them the way the host's configparser does (without interpolation):
// - section names are matched exactly, option names without regard to case;
// - the options of the section "DEFAULT" belong to every section (that
//   section itself is not listed by has_section);
// - values are the text after "=" or ":", blanks around it removed, nothing
//   substituted into it;
// - get_bool takes 1/yes/true/on and 0/no/false/off in any case, get_int
//   decimal integers ("+7", " -12", "1_000"), get_float decimal reals,
//   "inf" and "nan" included; other texts raise ValueError with the host's texts.
// Lines starting with '#' or ';' are comments.
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvex {

struct IniEntry {
  std::string section;
  std::string name;   // as written (blanks trimmed)
  std::string value;  // as written (blanks trimmed)
};

// The entries of the file in order. OSError (zorvex::OSError) when it cannot
// be opened or read; ValueError (std::invalid_argument) naming the first line that is
// not a section header, an option or a comment.
std::vector<IniEntry> read_ini_entries(const std::string& path);

// A section or option that is not there (the host sees configparser's
// NoSectionError / NoOptionError).
struct IniLookupError : std::runtime_error {
  IniLookupError(std::string section, std::string option);
  std::string section;
  std::string option;  // empty: the section itself is missing
};

class IniFile {
 public:
  // Reads `path`; a file that cannot be opened or read (a folder) is skipped
  // (no sections), as configparser's read() does. A syntax error or an option given twice in
  // one section raises ValueError.
  static IniFile read(const std::string& path);
  static IniFile parse(const std::vector<IniEntry>& entries);

  bool has_section(const std::string& section) const;
  bool has_option(const std::string& section, const std::string& option) const;
  // The raw text; IniLookupError when the section or option is missing.
  const std::string& get(const std::string& section, const std::string& option) const;
  bool get_bool(const std::string& section, const std::string& option) const;
  std::int64_t get_int(const std::string& section, const std::string& option) const;
  double get_float(const std::string& section, const std::string& option) const;

 private:
  // The option of `section`, else of the section "DEFAULT"; null when neither has it.
  const std::string* find(const std::string& section, const std::string& option) const;
  std::map<std::string, std::map<std::string, std::string>> sections_;
};

// Text helpers of the configuration readers: blanks (spaces, tabs, line
// ends) removed from both ends; ASCII letters in lower case.
std::string ini_strip(const std::string& s);
std::string ini_lower(std::string s);

// The typed conversions on their own (ValueError with the host's texts:
// "Not a boolean: x", "invalid literal for int() with base 10: 'x'",
// "could not convert string to float: 'x'").
bool ini_bool(const std::string& text);
std::int64_t ini_int(const std::string& text);
double ini_float(const std::string& text);

}  // namespace zorvex
