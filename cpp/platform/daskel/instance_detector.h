#pragma once
// The instance detector the region grip detectors call: MaskRCNNDetector.
//
// No trained network ships with the library, so the detector behind this
// interface is a classical segmenter for objects standing on a support
// surface (a table top seen from above by an RGB-D camera):
//
// With depth (the usual road):
//   1. Support plane. For a pinhole camera the inverse depth 1/z of a plane
//      is an affine function of the pixel (u, v), so the plane is fitted as
//      1/z = a u + b v + c: RANSAC over a pixel grid (three-point hypotheses,
//      inliers within `plane_tolerance` depth units), then a weighted least-
//      squares refinement on the inliers. The plane with the most support is
//      taken to be the table; no camera intrinsics are needed.
//   2. Objects are the valid pixels at least `min_height` depth units in
//      front of that plane.
//   3. Instances are the connected components of those pixels where two
//      4-neighbours join only when (a) their depths differ by at most
//      max(`jump`, `jump_ratio` * depth) (a depth step separates objects),
//      (b) neither lies in a depth valley (a pixel more than `crease_depth`
//      behind the chord between its neighbours `crease_step` pixels away, in
//      inverse depth, which is the concave seam where a lower object touches
//      a taller one) and (c), when a colour image is given, their
//      chromaticities differ by at most `chroma_jump` (touching objects of
//      different colours). Shading changes brightness, not chromaticity, so
//      the faces of one object stay joined.
//   4. Components smaller than `min_area` are no instances; their pixels and
//      the cut seams are handed to the neighbouring instance they fit best
//      (seeded region growing, smallest depth difference first). Missing
//      depth samples next to an instance join it, ring by ring, when their
//      colour (dark samples: their brightness) is nearer to the instance's
//      than to the table's (without colour: when most of their valid
//      neighbours belong to it, six rings at most). Then parts of one object
//      that depth steps cut apart join again: an instance joins the
//      neighbour of its own colour (`merge_chroma`) that encloses it
//      (`enclosed_share` of the pixels around it: a bottle's neck on its
//      body), that it touches while thin (`thin_width`: a tool's shaft), or
//      that it meets mostly across missing depth samples (a band of lost
//      depth across one face).
//      Touching objects of one colour split only by a depth step stay apart
//      unless one encloses the other or is that thin.
//   5. Score = (1 - exp(-area / area_scale)) * (1 - exp(-height / height_scale)),
//      height the median depth contrast to the plane, in [0, 1).
// Without depth (or when no plane can be fitted): the colour road. The
// dominant background colour is the mode of a coarse Lab histogram; object
// pixels lie more than `color_distance` Lab units from it (after a 3x3
// opening); they are split and filtered as in steps 3 and 4 (chromaticity
// only) and scored with the mean colour distance over `color_scale`.
//
// Instances are returned best score first (ties: top-most, then left-most).
// Every step is deterministic (the RANSAC draws come from a fixed seed).
//
// Plugging in a real network: a host subclasses MaskRCNNDetector in Python
// and overrides predict_array (and get_model to load its weights); the
// detectors derived from it call predict_array through the host, so the
// override is what they use (see python/bindings/common/instance_host.h).
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "core/params.h"

namespace zorvex::daskel {

// Settings of the segmenter. Depth values are in the depth image's unit; the
// defaults suit millimetres at 0.3 to 2 m.
struct SegmenterSettings {
  double min_depth = 1.0;         // samples below are missing
  int plane_step = 4;             // plane samples on every plane_step-th row and column
  int plane_iterations = 200;     // RANSAC hypotheses
  double plane_tolerance = 4.0;   // inlier band around the plane, depth units
  double min_height = 7.0;        // in front of the plane by at least this much: object
  double jump = 12.0;             // depth step that separates neighbours ...
  double jump_ratio = 0.015;      // ... or this fraction of their depth, whichever is larger
  int crease_step = 4;            // pixels to each side for the valley test
  double crease_depth = 2.5;      // depth units behind the chord: a valley (0 turns it off)
  double chroma_jump = 0.08;      // chromaticity change that separates neighbours (0: off)
  int min_area = 150;             // smaller components are no instances
  double area_scale = 600.0;      // pixels
  double height_scale = 12.0;     // depth units
  double color_distance = 22.0;   // Lab units from the background colour: object (colour road)
  double color_scale = 20.0;      // Lab units
  std::uint64_t seed = 1;         // RANSAC draws
  double merge_chroma = 0.03;     // parts of one colour (mean chromaticities this close) may join (0: never)
  double enclosed_share = 0.5;    // ... when the other part holds this share of the pixels around one
  double thin_width = 14.0;       // ... or when one is no wider than this many pixels (0: off)

  // Names of the settings (as above), for configuration files.
  static const std::vector<std::string>& keys();
  // Sets one setting by name; std::invalid_argument naming the key for an
  // unknown name or a value that would break the segmenter (steps and counts
  // below 1, scales not positive, negative thresholds).
  void set(const std::string& key, double value);
  double get(const std::string& key) const;
};

// One instance: its box, the box-sized mask and the score.
struct Instance {
  cv::Rect box;       // x1 = box.x, y1 = box.y, x2 = box.x + box.width (exclusive), y2 likewise
  cv::Mat mask;       // CV_8U, box-sized, 255 on the object, 0 elsewhere
  double score = 0.0;
  int area = 0;
  double contrast = 0.0;  // median height over the plane (depth units) or mean colour distance
};

struct Detections {
  std::vector<Instance> instances;
  cv::Size frame;            // the image size
  bool used_depth = false;   // the depth road ran (else the colour road)
  cv::Vec3d plane{0, 0, 0};  // inverse-depth plane 1/z = a u + b v + c (depth road)

  // Full-frame CV_8U mask of instance i holding `on` on the object.
  cv::Mat full_mask(size_t i, uchar on = 1) const;
};

// Detections of one class in the per-class form.
struct ClassDetections {
  std::string name;
  cv::Mat boxes;               // n x 5 CV_64F rows (x1, y1, x2, y2, score); 0 x 5 when empty
  std::vector<cv::Mat> masks;  // n box-sized CV_8U masks, 255 on the object
};

// The segmenter is class-agnostic: every instance goes to the first class not
// named "__background__"; the other classes (and all of them when there is no
// such class) get no detections. Returns -1 when no class takes them.
int object_class(const std::vector<std::string>& classes);
std::vector<ClassDetections> per_class(const Detections& dets, const std::vector<std::string>& classes);

// Runs the segmenter. `color`: CV_8UC3 (any channel order; 1 or 4 channels are
// converted) or empty; `depth`: one channel of any depth type on the same grid
// (a multi-channel depth uses its first channel) or empty. At least one must
// be given; std::invalid_argument when both are empty or their sizes differ.
Detections segment(const cv::Mat& color, const cv::Mat& depth, const SegmenterSettings& settings = {});

// The detector object the region detectors derive from. It keeps the host's
// parameter set (`args`), the segmenter settings and the names handed to
// get_model.
class MaskRCNNDetector {
 public:
  MaskRCNNDetector() = default;
  virtual ~MaskRCNNDetector() = default;

  const ParamsPtr& args() const { return args_; }
  void set_args(ParamsPtr args) { args_ = std::move(args); }

  const SegmenterSettings& settings() const { return settings_; }
  void set_settings(const SegmenterSettings& s) { settings_ = s; }

  // "Loads the network": records the two names and takes the settings (read
  // by the host layer from the configuration file). The classical segmenter
  // has no weights; `checkpoint_file` is kept for a subclass that has.
  void load_model(const SegmenterSettings& s, const std::string& config_file,
                  const std::string& checkpoint_file);
  const std::string& config_file() const { return config_file_; }
  const std::string& checkpoint_file() const { return checkpoint_file_; }

  virtual Detections detect(const cv::Mat& color, const cv::Mat& depth) const {
    return segment(color, depth, settings_);
  }

 private:
  ParamsPtr args_;
  SegmenterSettings settings_;
  std::string config_file_, checkpoint_file_;
};

}  // namespace zorvex::daskel
