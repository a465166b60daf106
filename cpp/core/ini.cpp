#include "core/ini.h"

#include <ini.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/errors.h"

namespace zorvex {

namespace {


// Digits with single underscores between them (the host's literal rule).
bool digit_run(const std::string& s, size_t& i, std::string& out) {
  const size_t start = i;
  while (i < s.size()) {
    if (std::isdigit(static_cast<unsigned char>(s[i]))) {
      out += s[i++];
    } else if (s[i] == '_' && i > start && i + 1 < s.size() &&
               std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
      ++i;
    } else {
      break;
    }
  }
  return i > start;
}

std::string quoted(const std::string& s) {
  // The host's repr of a plain text: single quotes unless the text holds one.
  if (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) return "\"" + s + "\"";
  return "'" + s + "'";
}

// The file's lines handed to inih one by one. inih reads lines of a fixed
// length; a comment line of any length is handed on as an empty line (so
// long comments neither split nor shift the line numbers), and a longer
// line of another kind is recorded and refused after the parse.
struct LineSource {
  std::string text;
  size_t pos = 0;
  int line = 0;
  int too_long = 0;       // the first line that did not fit
  bool indented = false;  // the line handed on last starts with a blank
  std::vector<IniEntry>* entries = nullptr;
};

// An option, or an indented line that goes on the value of the option
// before it (joined with a line end, as configparser joins them).
int on_entry(void* user, const char* section, const char* name, const char* value) {
  if (!name) return 1;  // a section header alone
  auto* src = static_cast<LineSource*>(user);
  std::vector<IniEntry>& out = *src->entries;
  const std::string sec = section ? section : "", key = ini_strip(name), text = ini_strip(value ? value : "");
  if (src->indented && !out.empty() && out.back().section == sec && out.back().name == key) {
    out.back().value += "\n" + text;
    return 1;
  }
  out.push_back({sec, key, text});
  return 1;
}

char* next_line(char* str, int num, void* stream) {
  auto* src = static_cast<LineSource*>(stream);
  if (src->pos >= src->text.size() || num < 2) return nullptr;
  size_t end = src->text.find('\n', src->pos);
  end = end == std::string::npos ? src->text.size() : end + 1;
  const std::string line = src->text.substr(src->pos, end - src->pos);
  src->pos = end;
  ++src->line;
  const size_t first = line.find_first_not_of(" \t\r\f\v");
  const bool comment = first != std::string::npos && (line[first] == '#' || line[first] == ';');
  const bool fits = line.size() < static_cast<size_t>(num);
  src->indented = first != std::string::npos && first > 0;
  if (comment || !fits) {
    if (!fits && !comment && !src->too_long) src->too_long = src->line;
    str[0] = '\n';
    str[1] = '\0';
  } else {
    std::memcpy(str, line.data(), line.size());
    str[line.size()] = '\0';
  }
  return str;
}

// Parses the file at `path` into `entries`: -1 when it cannot be opened or read,
// else inih's result (0, or the first line in error).
int parse_file(const std::string& path, std::vector<IniEntry>& entries) {
  LineSource src;
  // A path that opens but cannot be read (a folder, say) counts as one that
  // does not open: the stream reports such a read as an exception.
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return -1;
    src.text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return -1;
  } catch (const std::ios_base::failure&) {
    return -1;
  }
  src.entries = &entries;
  const int rc = ini_parse_stream(&next_line, &src, &on_entry, &src);
  if (rc == 0 && src.too_long)
    throw std::invalid_argument(path + ": line " + std::to_string(src.too_long) + " is too long");
  return rc;
}

}  // namespace

std::string ini_strip(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r\n\f\v");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
}

std::string ini_lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::vector<IniEntry> read_ini_entries(const std::string& path) {
  std::vector<IniEntry> entries;
  const int rc = parse_file(path, entries);
  if (rc < 0) throw OSError("cannot read configuration file " + path);
  if (rc > 0) throw std::invalid_argument(path + ": syntax error on line " + std::to_string(rc));
  return entries;
}

IniLookupError::IniLookupError(std::string s, std::string o)
    : std::runtime_error(o.empty() ? "No section: " + quoted(s)
                                   : "No option " + quoted(o) + " in section: " + quoted(s)),
      section(std::move(s)),
      option(std::move(o)) {}

IniFile IniFile::parse(const std::vector<IniEntry>& entries) {
  IniFile f;
  for (const IniEntry& e : entries) {
    auto& sec = f.sections_[e.section];
    const std::string key = ini_lower(e.name);
    if (sec.count(key))
      throw std::invalid_argument("option " + quoted(key) + " in section " + quoted(e.section) +
                                  " is given twice");
    sec[key] = e.value;
  }
  return f;
}

IniFile IniFile::read(const std::string& path) {
  std::vector<IniEntry> entries;
  const int rc = parse_file(path, entries);
  if (rc < 0) return IniFile();
  if (rc > 0) throw std::invalid_argument(path + ": syntax error on line " + std::to_string(rc));
  return parse(entries);
}

namespace {
// The section whose options every other section has too (configparser's default section).
const char* const kDefaults = "DEFAULT";
}  // namespace

bool IniFile::has_section(const std::string& section) const {
  return section != kDefaults && sections_.count(section) > 0;
}

const std::string* IniFile::find(const std::string& section, const std::string& option) const {
  const std::string key = ini_lower(option);
  const auto s = sections_.find(section);
  if (s != sections_.end()) {
    const auto o = s->second.find(key);
    if (o != s->second.end()) return &o->second;
  }
  const auto d = sections_.find(kDefaults);
  if (d != sections_.end()) {
    const auto o = d->second.find(key);
    if (o != d->second.end()) return &o->second;
  }
  return nullptr;
}

bool IniFile::has_option(const std::string& section, const std::string& option) const {
  if (section != kDefaults && !sections_.count(section)) return false;
  return find(section, option) != nullptr;
}

const std::string& IniFile::get(const std::string& section, const std::string& option) const {
  if (section != kDefaults && !sections_.count(section)) throw IniLookupError(section, "");
  const std::string* v = find(section, option);
  if (!v) throw IniLookupError(section, ini_lower(option));
  return *v;
}

bool IniFile::get_bool(const std::string& section, const std::string& option) const {
  return ini_bool(get(section, option));
}
std::int64_t IniFile::get_int(const std::string& section, const std::string& option) const {
  return ini_int(get(section, option));
}
double IniFile::get_float(const std::string& section, const std::string& option) const {
  return ini_float(get(section, option));
}

bool ini_bool(const std::string& text) {
  const std::string l = ini_lower(text);
  if (l == "1" || l == "yes" || l == "true" || l == "on") return true;
  if (l == "0" || l == "no" || l == "false" || l == "off") return false;
  throw std::invalid_argument("Not a boolean: " + text);
}

std::int64_t ini_int(const std::string& text) {
  const std::string s = ini_strip(text);
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string digits;
  const bool ok = digit_run(s, i, digits) && i == s.size();
  if (!ok) throw std::invalid_argument("invalid literal for int() with base 10: " + quoted(text));
  errno = 0;
  const long long v = std::strtoll((neg ? "-" + digits : digits).c_str(), nullptr, 10);
  if (errno == ERANGE) throw std::invalid_argument("integer out of range: " + quoted(text));
  return v;
}

double ini_float(const std::string& text) {
  const std::string s = ini_strip(text);
  size_t i = 0;
  std::string plain;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) plain += s[i++];
  const std::string rest = ini_lower(s.substr(i));
  bool ok = false;
  if (rest == "inf" || rest == "infinity" || rest == "nan") {
    plain += rest;
    ok = true;
  } else {
    const bool int_part = digit_run(s, i, plain);
    bool frac_part = false;
    if (i < s.size() && s[i] == '.') {
      plain += s[i++];
      frac_part = digit_run(s, i, plain);
    }
    ok = int_part || frac_part;
    if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      plain += s[i++];
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) plain += s[i++];
      ok = digit_run(s, i, plain);
    }
    ok = ok && i == s.size();
  }
  if (!ok) throw std::invalid_argument("could not convert string to float: " + quoted(text));
  return std::strtod(plain.c_str(), nullptr);
}

}  // namespace zorvex
