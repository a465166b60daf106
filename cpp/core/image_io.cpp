/*
 * Writes debug and result images and checks the file names built for them. write_view needs the
 * target folder to exist already, makes an 8- or 16-bit view with saturate_trunc, and passes it to
 * write_image, which turns any OpenCV error into false. join_path and check_file_part build names
 * from caller values, and make_dirs creates folders.
 */
#include "core/image_io.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <system_error>

#include "core/errors.h"

namespace fs = std::filesystem;

namespace zorvex {

bool write_view(const std::string& path, const cv::Mat& m, int depth, double gain) {
  std::error_code ec;
  const fs::path dir = fs::path(path).parent_path();
  // The error_code overload makes a failed query count as "not a folder" instead of throwing; an
  // empty parent, a bare file name, means the current folder.
  if (!dir.empty() && !fs::is_directory(dir, ec)) return false;
  return write_image(path, saturate_trunc(m, depth, gain));
}

cv::Mat saturate_trunc(const cv::Mat& m, int depth, double gain) {
  if (depth != CV_8U && depth != CV_16U) throw std::invalid_argument("saturate_trunc makes 8- or 16-bit views");
  const double hi = depth == CV_8U ? 255.0 : 65535.0;
  cv::Mat d;
  // Widening to double first lets one loop serve every input depth.
  m.convertTo(d, CV_64F);
  cv::Mat out(d.size(), CV_MAKETYPE(depth, d.channels()));
  // Counts every channel value of a row, so multi-channel rows are walked as one flat run.
  const int n = d.cols * d.channels();
  for (int r = 0; r < d.rows; ++r) {
    const double* in = d.ptr<double>(r);
    for (int c = 0; c < n; ++c) {
      const double v = in[c] * gain;
      // Truncation comes before clamping: 300.7 gives 300, then 255 for 8 bits; -0.5 gives 0.
      const double t = std::isnan(v) ? 0.0 : std::min(hi, std::max(0.0, std::trunc(v)));
      if (depth == CV_8U)
        out.ptr<uint8_t>(r)[c] = static_cast<uint8_t>(t);
      else
        out.ptr<uint16_t>(r)[c] = static_cast<uint16_t>(t);
    }
  }
  return out;
}

bool write_image(const std::string& path, const cv::Mat& image) {
  if (image.empty()) return false;
  try {
    // imwrite reports unsupported arrays by throwing cv::Exception, which derives from
    // std::exception.
    return cv::imwrite(path, image);
  } catch (const std::exception&) {
    return false;
  }
}

std::string join_path(const std::string& dir, const std::string& name) {
  // join_path("out", "a.png") and join_path("out/", "a.png") both give "out/a.png".
  if (!name.empty() && name[0] == '/') return name;
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

const std::string& check_file_part(const std::string& part, const char* what) {
  const bool bad = part == "." || part == ".." || part.find('/') != std::string::npos ||
                   part.find('\\') != std::string::npos ||
                   part.find('\0') != std::string::npos || part.find("..") != std::string::npos;
  if (bad)
    throw std::invalid_argument(std::string(what) + " must not leave its folder: '" + part + "'");
  return part;
}

bool path_exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::path(path), ec);
}

void make_dirs(const std::string& path) {
  if (path.empty() || path_exists(path)) return;
  std::error_code ec;
  fs::create_directories(fs::path(path), ec);
  if (ec) throw OSError("cannot create folder '" + path + "': " + ec.message());
}

}  // namespace zorvex
