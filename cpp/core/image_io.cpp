#include "core/image_io.h"

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <stdexcept>
#include <system_error>

#include "core/errors.h"

namespace fs = std::filesystem;

namespace zorvex {

bool write_image(const std::string& path, const cv::Mat& image) {
  if (image.empty()) return false;
  try {
    return cv::imwrite(path, image);
  } catch (const std::exception&) {
    return false;
  }
}

std::string join_path(const std::string& dir, const std::string& name) {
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
