#pragma once
// Safe image writing and the file names built from caller values.
#include <opencv2/core.hpp>
#include <string>

namespace zorvex {

// Writes `image` as an image file (format from the extension, PNG for step and
// result images). Never throws: a failed write (missing folder, unsupported
// array) returns false and is otherwise ignored.
bool write_image(const std::string& path, const cv::Mat& image);

// Joins a folder and a file name the way the host's os.path.join does
// (an absolute name replaces the folder; "" folder gives the name).
// Writes the saturate_trunc view of `m` times `gain` (below); the view is
// made only when the folder of `path` exists. Never throws for a failed write.
bool write_view(const std::string& path, const cv::Mat& m, int depth, double gain = 1.0);

// A debug view of `m` (one channel, any numeric type) in the 8- or 16-bit
// unsigned depth `depth` (CV_8U / CV_16U): fractions dropped toward zero, then
// values (times `gain`) outside the type's range saturated to its ends; NaN becomes 0.
// Never wraps around.
cv::Mat saturate_trunc(const cv::Mat& m, int depth, double gain = 1.0);

std::string join_path(const std::string& dir, const std::string& name);

// Checks a file-name part built from caller values (a region index prefix,
// a frame name): it must not leave its folder, so path separators, NUL and
// "." / ".." are refused with std::invalid_argument naming `what`.
const std::string& check_file_part(const std::string& part, const char* what = "file name");

// True when something exists at `path`.
bool path_exists(const std::string& path);
// Creates `path` with all missing parents; an existing path is left alone.
// Throws OSError when a folder cannot be created.
void make_dirs(const std::string& path);

}  // namespace zorvex
