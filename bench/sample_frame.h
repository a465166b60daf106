#pragma once
// The sample frame (data/samples/frame1) for the detector benchmarks: colour,
// depth and one detection per object label (class "object" after
// "__background__"), and a scratch folder to run a frame road in.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "search/region_detector.h"

namespace zorvex::bench {

struct SampleFrame {
  cv::Mat im, depth;
  std::vector<cv::Rect> boxes;  // one per object label, with its box-sized 0/255 mask
  std::vector<cv::Mat> masks;
  std::vector<search::ClassBoxes> detections;  // the same as the box-mask detectors take them
  std::vector<std::string> classes{"__background__", "object"};

  SampleFrame() {
    const std::string dir = std::string(ZORVEX_SOURCE_DIR) + "/data/samples/";
    im = cv::imread(dir + "frame1_color.png", cv::IMREAD_UNCHANGED);
    depth = cv::imread(dir + "frame1_depth.png", cv::IMREAD_UNCHANGED);
    const cv::Mat labels = cv::imread(dir + "frame1_labels.png", cv::IMREAD_UNCHANGED);
    if (im.empty() || depth.empty() || labels.empty())
      throw std::runtime_error("sample frame missing under " + dir);
    double max_label = 0;
    cv::minMaxLoc(labels, nullptr, &max_label);
    for (int id = 1; id <= static_cast<int>(max_label); ++id) {
      const cv::Mat on = labels == id;
      const cv::Rect box = cv::boundingRect(on);
      if (box.empty()) continue;
      boxes.push_back(box);
      masks.push_back(on(box).clone());
    }
    detections.resize(2);
    detections[0].boxes = cv::Mat(0, 5, CV_64F);
    std::vector<cv::Mat> rows;
    for (const cv::Rect& b : boxes)
      rows.push_back((cv::Mat_<double>(1, 5) << b.x, b.y, b.x + b.width, b.y + b.height, 0.9));
    cv::vconcat(rows, detections[1].boxes);
    detections[1].masks = masks;
  }
};

// Runs in <tmp>/<name>_<pid>/run while it lives; "../results" exists only
// when asked for (so result images are written, or skipped).
class Scratch {
 public:
  Scratch(const std::string& name, bool results)
      : root_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))),
        back_(std::filesystem::current_path()) {
    std::filesystem::create_directories(root_ / "run");
    if (results) std::filesystem::create_directories(root_ / "results");
    std::filesystem::current_path(root_ / "run");
  }
  ~Scratch() {
    std::filesystem::current_path(back_);
    std::filesystem::remove_all(root_);
  }

 private:
  std::filesystem::path root_, back_;
};

}  // namespace zorvex::bench
