#pragma once
// Number formatting that matches the host language's own, byte for byte:
// round(x, n), "%.nf" % x, str(float) / repr(float) and str(int).
#include <cstdint>
#include <string>

namespace zorvex {

// round(x, ndigits): correctly rounded, halves to even on the exact binary value.
double py_round(double x, int ndigits);
// "%.{prec}f" % x (and format(x, ".{prec}f")).
std::string format_fixed(double x, int prec);
// repr(x) / str(x) of a float: the shortest text that reads back to x,
// "1.0" for whole numbers, exponent form below 1e-4 and from 1e16.
std::string py_repr(double x);
// str(i) of an int.
std::string py_str(std::int64_t i);

}  // namespace zorvex
