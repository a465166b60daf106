/*
 * Reproduces the host's float formatting using the C printf family and strtod. Rounding goes
 * through decimal text and back. repr searches for the fewest significant digits that read back to
 * the same double, then lays them out in fixed or exponent form.
 */
#include "core/pyformat.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace zorvex {

double py_round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  // Beyond 22 digits in either direction, positive counts return x unchanged and negative counts
  // give zero carrying x's sign, so -5 gives -0.0.
  if (ndigits > 22 || ndigits < -22) return ndigits > 0 ? x : 0.0 * x;
  if (ndigits >= 0) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
    return std::strtod(buf, nullptr);
  }
  // Negative digit counts: round to tens, hundreds... halves to even.
  const double p = std::pow(10.0, -ndigits);
  const double y = x / p;
  // nearbyint follows the current rounding mode, which by default sends ties to even: 250 with
  // ndigits -2 gives y 2.5, r 2 and a result of 200.
  double r = std::nearbyint(y);
  return r * p;
}

std::string format_fixed(double x, int prec) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", prec, x);
  return buf;
}

std::string py_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0.0" : "0.0";
  // Shortest round-trip digits.
  char buf[64];
  int prec = 1;
  // Tries 1 to 17 significant digits and stops at the first that reads back exactly; 0.1 stops at
  // once with "1e-01".
  for (; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, x);
    if (std::strtod(buf, nullptr) == x) break;
  }
  // buf is d.ddddde[+-]XX; split digits and exponent.
  std::string s(buf);
  const bool neg = s[0] == '-';
  if (neg) s.erase(0, 1);
  const auto epos = s.find('e');
  int exp = std::atoi(s.c_str() + epos + 1);
  std::string digits = s.substr(0, epos);
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out;
  // For example, 1234.5 gives digits "12345" and exp 3, so ip is 4 and the output is "1234.5";
  // 100.0 gives "1" padded to "100.0"; 1e16 takes exponent form as "1e+16".
  if (exp < -4 || exp >= 16) {
    out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else {
    const size_t ip = static_cast<size_t>(exp) + 1;
    if (digits.size() <= ip) {
      out = digits + std::string(ip - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, ip) + "." + digits.substr(ip);
    }
  }
  return neg ? "-" + out : out;
}

std::string py_str(std::int64_t i) { return std::to_string(i); }

}  // namespace zorvex
