/*
 * Finds suction and grip poses on one frame and draws them onto the returned image. read_settings
 * turns an INI file into a single parameter set, filling absent optional options from a fixed
 * table of fallbacks. find_grasp_pose rereads those settings on every call, prepares the depth
 * frame and walks the detected regions. For each region it runs a suction check and a grip search,
 * either of which a Detectors hook may replace. Input, depth and result images are written under
 * results/, and the runtime is reported through the text sink.
 */
#include "detectors/belmarch.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/image_io.h"
#include "core/pyformat.h"
#include "core/sink.h"

namespace zorvex::belmarch {

namespace {

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(',', start);
    // Every field passes through ini_strip, and empty fields are kept: "a,,b" gives three fields
    // and text without a comma gives one.
    out.push_back(ini_strip(text.substr(start, end == std::string::npos ? std::string::npos : end - start)));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

std::string key_of(const std::string& option) {
  // Strips only a leading "bool_", so "bool_show_bbox" becomes "show_bbox" and other names pass
  // through unchanged.
  return option.rfind("bool_", 0) == 0 ? option.substr(5) : option;
}

}  // namespace

const std::vector<OptionalSetting>& optional_settings() {
  using S = OptionalSetting;
  // Each entry gives the parameter key, its INI section, how its text is parsed and the text to
  // use when the option is absent.
  static const std::vector<OptionalSetting> table = {
      // the suction search (fenwold)
      {"scale_depth", "suction", S::Bool, "false"},
      {"dp_scl_prm", "suction", S::Numbers, "300, 1500, 0, 255"},
      {"scale", "suction", S::Float, "1.0"},
      {"nb_radius", "suction", S::Float, "5"},
      {"max_avg_height", "suction", S::Float, "4.0"},
      {"small_obj_size", "suction", S::Int, "200"},
      {"check_prob", "suction", S::Bool, "true"},
      {"surf_avg_prob_threshold", "suction", S::Float, "0.3"},
      {"surf_prob_threshold", "suction", S::Float, "0.5"},
      {"suction_d_sigma", "suction", S::Float, "40"},
      // shared by both searches
      {"check_size", "constrain", S::Bool, "true"},
      {"center_prior", "constrain", S::Bool, "true"},
      // the grip search (morvik)
      {"show_steps", "grip", S::Bool, "false"},
      {"out_steps", "grip", S::Text, nullptr},  // absent: the grip search's own "../steps"
      {"min_size", "grip", S::Int, "300"},
      {"max_size", "grip", S::Int, "40000"},
      {"depth_mask", "grip", S::Bool, "false"},
      {"auto_cluster_depth", "grip", S::Bool, "false"},
      {"close_size", "grip", S::Int, "5"},
      {"angle_step", "grip", S::Int, "10"},
      {"grip_h", "grip", S::Int, "8"},
      {"grip_w_min", "grip", S::Float, "10"},
      {"grip_w_max", "grip", S::Float, "160"},
      {"marker_size", "grip", S::Int, "8"},
      {"marker_thick", "grip", S::Int, "2"},
      {"grip_d_sigma", "grip", S::Float, "30"},
      {"check_collision", "grip", S::Bool, "true"},
      {"grip_deep", "grip", S::Float, "15"},
  };
  return table;
}

std::vector<std::int64_t> parse_crop_rect(const std::string& text) {
  std::vector<std::int64_t> out;
  for (const std::string& field : split_commas(text)) out.push_back(ini_int(field));
  return out;
}

MapParams read_settings(const IniFile& ini, int height, int width) {
  MapParams p;
  // The required options, in the order they are read.
  const bool crop_im = ini.get_bool("preprocess", "bool_crop_im");
  // The crop rectangle is parsed whatever bool_crop_im says.
  const std::vector<std::int64_t> parsed = parse_crop_rect(ini.get("preprocess", "crop_rect"));
  p.set("crop_im", crop_im);
  p.set("depth_matting", ini.get_bool("preprocess", "bool_depth_matting"));
  p.set("depth_matting_eps", ini.get_float("preprocess", "depth_matting_eps"));
  p.set("rpn_theta", ini.get_float("maskrcnn", "rpn_theta"));
  p.set("mask_theta", ini.get_float("maskrcnn", "mask_theta"));
  p.set("check_depth", ini.get_bool("constrain", "bool_check_depth"));
  // Integers go in as long long so that the Value constructor stores them as 64-bit integers.
  p.set("max_depth", static_cast<long long>(ini.get_int("constrain", "max_depth")));
  p.set("min_depth", static_cast<long long>(ini.get_int("constrain", "min_depth")));
  p.set("max_bg_rate", ini.get_float("constrain", "max_bg_rate"));
  p.set("grip_w_margin", static_cast<long long>(ini.get_int("grip", "grip_w_margin")));
  p.set("erode_size", static_cast<long long>(ini.get_int("suction", "erode_size")));
  for (const char* opt : {"bool_show_bbox", "bool_show_rpn_mask", "bool_show_score", "bool_show_norm_vector",
                          "bool_show_order", "bool_show_removed_bbox", "bool_show_depth"})
    p.set(key_of(opt), ini.get_bool("disp", opt));
  std::vector<double> crop;
  // With cropping on, the parsed fields become the crop as reals; with it off, the crop covers the
  // whole image, so 480 by 640 gives {0, 0, 480, 640}.
  if (crop_im) {
    for (std::int64_t v : parsed) crop.push_back(static_cast<double>(v));
  } else {
    crop = {0, 0, double(height), double(width)};
  }
  p.set("crop_rect", crop);

  for (const OptionalSetting& s : optional_settings()) {
    // Truth options are named with a "bool_" prefix in the file, so "scale_depth" is read from
    // "bool_scale_depth" but stored under "scale_depth".
    const std::string option = s.kind == OptionalSetting::Bool ? std::string("bool_") + s.key : s.key;
    const bool given = ini.has_option(s.section, option);
    // Only a Text entry has a null fallback, so when "out_steps" is absent its key is never set.
    if (!given && !s.fallback) continue;
    const std::string text = given ? ini.get(s.section, option) : s.fallback;
    switch (s.kind) {
      case OptionalSetting::Bool: p.set(s.key, ini_bool(text)); break;
      case OptionalSetting::Int: p.set(s.key, static_cast<long long>(ini_int(text))); break;
      case OptionalSetting::Float: p.set(s.key, ini_float(text)); break;
      case OptionalSetting::Text: p.set(s.key, text); break;
      case OptionalSetting::Numbers: {
        std::vector<double> nums;
        // The Numbers fallback "300, 1500, 0, 255" becomes {300, 1500, 0, 255}.
        for (const std::string& f : split_commas(text)) nums.push_back(ini_float(f));
        p.set(s.key, nums);
        break;
      }
    }
  }
  return p;
}

Result find_grasp_pose(const cv::Mat& org_im, const cv::Mat& depth_in,
                       const std::vector<fenwold::ClassDetections>& detections,
                       const Detectors& detectors, const std::string& config_path) {
  using search::Point;
  write_image("results/in.png", org_im);
  write_image("results/depth.png", depth_in);
  print_line("---------------------------->>>>>>>>>> Find Grap Pose");
  const auto t = std::chrono::steady_clock::now();
  search::Drawing drawing = search::start_drawing(org_im, "org_im");
  Result out;
  out.im = drawing.im;
  cv::Mat& im = out.im;
  const cv::Mat& gray = drawing.gray;
  const cv::Mat depth = search::channel0(depth_in);
  const int height = im.rows, width = im.cols;

  // Settings, read anew on every call; one parameter set for both searches.
  const MapParams args = read_settings(IniFile::read(config_path), height, width);
  // The setup hook sees the finished parameter set before any search reads it.
  if (detectors.setup) detectors.setup(args);
  const std::vector<double> rect = args.get_list("crop_rect");
  // Checked before indexing, since a crop_rect read from the file may hold fewer than four fields.
  if (rect.size() < 4) throw std::out_of_range("crop_rect needs top, left, bottom and right");
  const fenwold::FlatFrame ff = fenwold::prepare_frame(args, im, gray, depth, detections,
                                                       {rect[0], rect[1], rect[2], rect[3]}, detectors.depth_var);
  out.prob_map = ff.prob_map;
  const cv::Mat& a_array = ff.a;
  const cv::Mat& b_array = ff.b;

  fenwold::SuctionMarks marks;
  marks.norm_vector = args.get_bool("show_norm_vector");
  marks.score = args.get_bool("show_score");
  marks.depth = args.get_bool("show_depth");
  const bool show_rpn_mask = args.get_bool("show_rpn_mask"), show_bbox = args.get_bool("show_bbox");
  const bool show_order = args.get_bool("show_order"), show_removed = args.get_bool("show_removed_bbox");

  fenwold::WalkFrame wf;
  wf.im = &im;
  wf.depth = depth;
  wf.depth_crop = ff.depth_crop;
  wf.crop = ff.crop;
  fenwold::WalkSettings ws;
  ws.running_color = false;
  ws.clip_with_margin = true;
  ws.with_depth_box = true;
  std::int64_t searched = 0;  // names the grip search's step images
  fenwold::walk_regions(args, detections, wf, ws, [&](const fenwold::Region& reg) {
    const cv::Point center_pt(reg.box_center.col, reg.box_center.row);
    const fenwold::SuctionCheck sc =
        detectors.valid_suction ? detectors.valid_suction(depth, out.prob_map, reg.loc1, reg.loc1_erode)
                                : fenwold::find_valid_suction(args, depth, out.prob_map, reg.loc1, reg.loc1_erode);
    // The counter advances once per region the callback sees, so the grip search's step images are
    // named 0, 1, 2 and so on, in walk order.
    const std::int64_t ind = searched++;
    const morvik::GripLoc grip = detectors.grip_loc ? detectors.grip_loc(reg.mask, reg.depth_box, ind)
                                                    : morvik::find_grip_loc(args, reg.mask, reg.depth_box, py_str(ind));
    // A region where neither search succeeds is drawn only as removed, and optionally numbered,
    // with no mask, box or poses.
    if (!sc.found && !grip.found) {
      if (show_removed) proc::show_box(im, reg.bbox);
      if (show_order) proc::show_order(im, center_pt, reg.i);
      return false;
    }
    // Grip plates are relative to the region's box, so they are shifted by this box corner into
    // image coordinates.
    const Point origin{reg.bbox[1], reg.bbox[0]};
    if (show_rpn_mask) {
      const proc::Color c = proc::get_color(reg.i);
      search::blend_mask(im, reg.mask, origin, cv::Scalar(c[0], c[1], c[2]));
    }
    if (show_bbox)
      cv::rectangle(im, cv::Point(reg.bbox[0], reg.bbox[1]), cv::Point(reg.bbox[2], reg.bbox[3]),
                    cv::Scalar(0, 200, 100), 2);
    if (show_order) proc::show_order(im, center_pt, reg.i);
    if (sc.found) {
      const Point p = sc.point;
      // The surface normal comes from the a and b planes that prepare_frame fitted, sampled at the
      // suction point alongside its probability and depth.
      const auto normal = fenwold::surface_normal(a_array.at<double>(p.row, p.col), b_array.at<double>(p.row, p.col));
      double dv = 0;
      search::sample_depth(depth, p.row, p.col, &dv);
      fenwold::draw_suction(im, p, normal, out.prob_map.at<double>(p.row, p.col), dv, marks);
    }
    if (grip.found) {
      const Point a = grip.plates[0], b = grip.plates[1];
      cv::line(im, cv::Point(a.col + origin.col, a.row + origin.row),
               cv::Point(b.col + origin.col, b.row + origin.row), cv::Scalar(0, 0, 255), 2);
    }
    return false;
  });

  write_image("results/grasp_out.png", im);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  // For example, 0.12345 seconds prints as "Runtime: 0.123 s".
  print_line("Runtime: " + format_fixed(elapsed, 3) + " s");
  return out;
}

}  // namespace zorvex::belmarch
