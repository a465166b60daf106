/*
 * Builds the labelled patch sets for the suction and grip classifiers. For each scene,
 * make_patch_sets draws scene settings from a per-scene Draw, renders a noisy frame and a
 * noise-free twin holding the same objects, and passes both to cut_suction and then cut_grip.
 * These samplers propose windows or bands on the noisy frame and label them with suction_label or
 * grip_label from the twin's depth and labels. A Pair keeps a patch only while its class still
 * needs more, and write_patch_files stores each class per task and split. Every step draws from
 * one generator in a fixed order, so a seed always gives the same patches.
 */
#include "scenes/patch_labels.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <opencv2/imgproc.hpp>
#include <random>
#include <stdexcept>

#include "core/geometry.h"
#include "classifier/patch_dataset.h"
#include "platform/velcor/rgbd.h"

namespace zorvex::patches {

// Fails for a pixel outside the image, without depth, or whose disc would leave the image. The
// disc radius in pixels is the cup radius projected at the centre depth, and never less than 1: fx
// 600, a 10 mm cup and z0 800 mm give r = 7.5, so ri = 8.
bool suction_label(const scenes::Scene& clean, int u, int v, const SuctionRule& rule) {
  const cv::Mat& depth = clean.depth;
  const cv::Mat& labels = clean.labels;
  if (u < 0 || v < 0 || u >= depth.cols || v >= depth.rows) return false;
  const double z0 = depth.at<std::uint16_t>(v, u);
  if (z0 <= 0) return false;
  const auto& cam = clean.options.camera;
  const double r = std::max(1.0, cam.fx * rule.cup_radius_mm / z0);
  const int ri = static_cast<int>(std::ceil(r));
  // The whole square of side 2 ri + 1 must fit, so every neighbour read below stays inside the
  // image.
  if (u - ri < 0 || v - ri < 0 || u + ri >= depth.cols || v + ri >= depth.rows) return false;
  const std::uint8_t surface = labels.at<std::uint8_t>(v, u);
  std::vector<cv::Vec3d> pts;
  cv::Vec3d mean(0, 0, 0);
  for (int dy = -ri; dy <= ri; ++dy)
    for (int dx = -ri; dx <= ri; ++dx) {
      // Only pixels inside the circle of radius r count; the corners of the square are skipped.
      if (dx * dx + dy * dy > r * r) continue;
      const int x = u + dx, y = v + dy;
      // One pixel of another label (an object against the table, or a second object) fails the cup
      // at once.
      if (labels.at<std::uint8_t>(y, x) != surface) return false;
      const double z = depth.at<std::uint16_t>(y, x);
      if (z <= 0) return false;
      // Back-projects the pixel through the pinhole model into camera millimetres.
      const cv::Vec3d p((x - cam.cx) / cam.fx * z, (y - cam.cy) / cam.fy * z, z);
      pts.push_back(p);
      mean += p;
    }
  // pts always holds at least the centre pixel, so the mean divides by a count of one or more.
  mean *= 1.0 / static_cast<double>(pts.size());
  cv::Matx33d cov = cv::Matx33d::zeros();
  for (const auto& p : pts) {
    const cv::Vec3d d = p - mean;
    cov += d * d.t();
  }
  cv::Mat evals, evecs;
  // cov is the scatter matrix of the disc points, so its eigenvector with the smallest eigenvalue
  // is the direction in which they spread least.
  cv::eigen(cv::Mat(cov), evals, evecs);  // descending: the last row is the plane normal
  const cv::Vec3d n(evecs.at<double>(2, 0), evecs.at<double>(2, 1), evecs.at<double>(2, 2));
  // A single point farther than max_residual_mm from the plane through the mean fails the cup.
  for (const auto& p : pts)
    if (std::abs(n.dot(p - mean)) > rule.max_residual_mm) return false;
  return true;
}

// Fails when the band leaves the label image or the gap is empty, then takes the object under the
// middle of the gap as the one to span. That object must be a real object (not 0) and must lie
// inside the turned picture.
bool grip_label(const cv::Mat& labels, const cv::Mat& inside, const GripBand& b) {
  const int r = b.half_height;
  const int top = b.row - r, bottom = b.row + r;
  const int left = b.left(), right = b.right();
  if (top < 0 || left < 0 || bottom >= labels.rows || right >= labels.cols) return false;
  // With margin 3 and x_left 50, the band starts at left() = 48, so column 49 lies inside the band
  // and must be bare table.
  if (b.x_right <= b.x_left || b.margin < 3) return false;
  const int mid = (b.x_left + b.x_right) / 2;
  const std::uint8_t k = labels.at<std::uint8_t>(b.row, mid);
  if (k == 0 || inside.at<std::uint8_t>(b.row, mid) == 0) return false;
  for (int y = top; y <= bottom; ++y) {
    const auto* lab = labels.ptr<std::uint8_t>(y);
    const auto* ins = inside.ptr<std::uint8_t>(y);
    bool present = false;
    // Scans the whole row, not only the band, because object k must not show anywhere on the row
    // outside x_left - 1 .. x_right + 1.
    for (int x = 0; x < labels.cols; ++x) {
      const bool in_band = x >= left && x <= right;
      // A band pixel that came from the padding, outside the turned picture, fails the band.
      if (in_band && ins[x] == 0) return false;
      if (lab[x] == k) {
        // Object k beyond the edge columns plus one means it is wider than the gap.
        if (x < b.x_left - 1 || x > b.x_right + 1) return false;
        if (x >= b.x_left && x <= b.x_right) present = true;
      } else if (in_band && lab[x] != 0) {
        return false;  // another object inside the band
      }
    }
    // Each band row must show object k between the edge columns.
    if (!present) return false;
    // Bare table right beside each edge column.
    if (lab[b.x_left - 1] != 0 || lab[b.x_right + 1] != 0) return false;
  }
  return true;
}

namespace {

// Portable draws from a 64-bit generator (the standard distributions differ
// between library implementations).
struct Draw {
  std::mt19937_64 gen;
  explicit Draw(std::uint64_t seed) : gen(seed) {}
  // The top 53 bits of the draw, scaled into [0, 1).
  double u01() { return static_cast<double>(gen() >> 11) * (1.0 / 9007199254740992.0); }
  // Gives 0 for n <= 0 instead of taking a remainder by zero.
  int below(int n) { return n <= 0 ? 0 : static_cast<int>(gen() % static_cast<std::uint64_t>(n)); }
  // Both ends are included: between(-6, 6) gives 13 values.
  int between(int lo, int hi) { return lo + below(hi - lo + 1); }
};

// Marks a pixel when its right or lower neighbour has another label. The outermost rows and
// columns are skipped, so those neighbour reads stay inside.
std::vector<cv::Point> boundary_pixels(const cv::Mat& labels) {
  std::vector<cv::Point> out;
  for (int y = 1; y + 1 < labels.rows; ++y)
    for (int x = 1; x + 1 < labels.cols; ++x) {
      const auto l = labels.at<std::uint8_t>(y, x);
      if (labels.at<std::uint8_t>(y, x + 1) != l || labels.at<std::uint8_t>(y + 1, x) != l) out.emplace_back(x, y);
    }
  return out;
}

// Positives and negatives of one task in one scene. wants lets a class stop collecting while the
// other class still fills up.
struct Pair {
  std::vector<cv::Mat> pos, neg;
  bool full(int n) const { return static_cast<int>(pos.size()) >= n && static_cast<int>(neg.size()) >= n; }
  bool wants(bool label, int n) const { return static_cast<int>((label ? pos : neg).size()) < n; }
  void add(bool label, cv::Mat m) { (label ? pos : neg).push_back(std::move(m)); }
};

// At most per_class * 60 attempts. Half the centres are drawn anywhere and half lie within 6
// pixels of a label boundary, so the patches cover both flat surfaces and edges; with no
// boundaries every centre is drawn anywhere.
void cut_suction(const scenes::Scene& clean, const velcor::RGBD& frame, const PatchSetOptions& o, Draw& d,
                 Pair& out) {
  const auto edges = boundary_pixels(clean.labels);
  const int w = frame.width(), h = frame.height();
  for (int attempt = 0; attempt < o.per_class * 60 && !out.full(o.per_class); ++attempt) {
    int u, v;
    if (d.u01() < 0.5 || edges.empty()) {
      u = d.between(0, w - 1);
      v = d.between(0, h - 1);
    } else {
      const cv::Point p = edges[static_cast<size_t>(d.below(static_cast<int>(edges.size())))];
      u = p.x + d.between(-6, 6);
      v = p.y + d.between(-6, 6);
    }
    // The window side is drawn from suction_windows and centred on (u, v). A window that crosses
    // the frame border is dropped.
    const int win = o.suction_windows[static_cast<size_t>(d.below(static_cast<int>(o.suction_windows.size())))];
    const int left = u - win / 2, top = v - win / 2;
    if (left < 0 || top < 0 || left + win > w || top + win > h) continue;
    // The label is computed before the class check, so a candidate whose class is already full is
    // thrown away.
    const bool label = suction_label(clean, u, v, o.suction);
    if (!out.wants(label, o.per_class)) continue;
    out.add(label, frame.crop(left, top, left + win, top + win).resize(o.size, o.size).array(false, true, true));
  }
}

// Pads the frame by its diagonal padding, and pads the labels and an all-255 inside mask with
// zeros. After each turn, the inside mask shows which pixels came from the picture. There are up
// to 16 whole-degree turns in 0..179, with up to 24 bands each.
void cut_grip(const scenes::Scene& clean, const velcor::RGBD& frame, const PatchSetOptions& o, Draw& d, Pair& out) {
  const DiagPad pad = frame.get_diag_pad_params();
  const velcor::RGBD padded = frame.pad(pad.left, pad.top, pad.right, pad.bottom);
  cv::Mat lab_p, ins_p;
  cv::copyMakeBorder(clean.labels, lab_p, pad.top, pad.bottom, pad.left, pad.right, cv::BORDER_CONSTANT, 0);
  cv::copyMakeBorder(cv::Mat(clean.labels.size(), CV_8U, cv::Scalar(255)), ins_p, pad.top, pad.bottom, pad.left,
                     pad.right, cv::BORDER_CONSTANT, 0);
  for (int turn = 0; turn < 16 && !out.full(o.per_class); ++turn) {
    const double angle = d.below(180);
    const velcor::RGBD rot = padded.rotate(angle);
    const cv::Mat lab = rotate_mask(lab_p, angle), ins = rotate_mask(ins_p, angle);
    std::vector<cv::Point> object_px;
    // Object pixels are taken on every second row and column; they seed the bands.
    for (int y = 0; y < lab.rows; y += 2)
      for (int x = 0; x < lab.cols; x += 2)
        if (lab.at<std::uint8_t>(y, x) != 0) object_px.emplace_back(x, y);
    for (int t = 0; t < 24 && !out.full(o.per_class); ++t) {
      GripBand b;
      b.margin = d.between(1, 6);
      // The half height comes out as 2 .. 7, so a band has 5 .. 15 rows.
      b.half_height = d.between(5, 15) / 2;
      // About 15 % of the bands, or all of them when no object shows, are placed anywhere with a
      // gap 20 .. 120 columns wide.
      if (d.u01() < 0.15 || object_px.empty()) {  // a band on the table or anywhere
        b.row = d.between(0, lab.rows - 1);
        b.x_left = d.between(0, lab.cols - 1);
        b.x_right = b.x_left + d.between(20, 120);
      } else {
        const cv::Point p = object_px[static_cast<size_t>(d.below(static_cast<int>(object_px.size())))];
        const auto k = lab.at<std::uint8_t>(p.y, p.x);
        const auto* row = lab.ptr<std::uint8_t>(p.y);
        // c0 .. c1 spans every column of label k on that row, even when the object shows in
        // separate pieces.
        int c0 = p.x, c1 = p.x;
        for (int x = 0; x < lab.cols; ++x)
          if (row[x] == k) {
            c0 = std::min(c0, x);
            c1 = std::max(c1, x);
          }
        // By default each side moves -2 .. 3 columns, and a positive value widens the gap past the
        // object. With mode below 0.25, one side instead cuts 3 .. 20 columns into the object.
        // With mode in 0.25 .. 0.4, both sides widen by up to 40 columns.
        int dl = d.between(-2, 3), dr = d.between(-2, 3);
        const double mode = d.u01();
        if (mode < 0.25) {
          (d.u01() < 0.5 ? dl : dr) = -d.between(3, 20);  // cuts into the object
        } else if (mode < 0.4) {
          dl = d.between(-2, 40);
          dr = d.between(-2, 40);  // wide, may reach a neighbour
        }
        b.row = p.y;
        b.x_left = c0 - dl;
        b.x_right = c1 + dr;
      }
      // Gaps narrower than 4 columns are skipped.
      if (b.x_right - b.x_left < 4) continue;
      const int top = b.row - b.half_height, bottom = b.row + b.half_height;
      // The band must fit the turned label image before the inside mask is read.
      if (top < 0 || b.left() < 0 || bottom >= lab.rows || b.right() >= lab.cols) continue;
      // The search never cuts a band whose pixels leave the turned picture.
      if (cv::countNonZero(ins(cv::Rect(b.left(), top, b.right() - b.left() + 1, bottom - top + 1))) !=
          (b.right() - b.left() + 1) * (bottom - top + 1))
        continue;
      const bool label = grip_label(lab, ins, b);
      if (!out.wants(label, o.per_class)) continue;
      // The band's right and bottom are inclusive, hence the + 1 on the crop's end.
      out.add(label, rot.crop(b.left(), top, b.right() + 1, bottom + 1).resize(o.size, o.size).array(false, true, false));
    }
  }
}

}  // namespace

// Rejects invalid options before anything is drawn or written, then builds and writes the scenes
// in index order, adding their patch counts.
PatchSetCounts make_patch_sets(const std::string& root, const PatchSetOptions& o,
                               void (*progress)(const std::string&)) {
  if (o.scenes < 1 || o.per_class < 1 || o.test_every < 1 || o.size < 4 || o.suction_windows.empty() ||
      o.realistic_every < 0)
    throw std::invalid_argument("make_patch_sets: scenes, per_class and test_every must be at least 1");
  PatchSetCounts counts;
  for (int i = 0; i < o.scenes; ++i) {
    // The scene's draws and the scene's own seed use the same expression: seed 1, scene 3 gives
    // 1000006.
    Draw d(o.seed * 1000003ULL + static_cast<std::uint64_t>(i));
    scenes::SceneOptions so;
    so.seed = o.seed * 1000003ULL + static_cast<std::uint64_t>(i);
    so.num_objects = d.between(3, 7);
    so.camera.distance = 620.0 + 200.0 * d.u01();
    so.camera.tilt_deg = 10.0 + 25.0 * d.u01();
    // Copied before the noise fields are set, so the clean scene has the same seed, objects and
    // camera with no sensor effects.
    scenes::SceneOptions clean_opt = so;
    so.depth_noise = 1.5 * d.u01();
    so.color_noise = 4.0 * d.u01();
    so.holes = d.below(8);
    so.edge_dropout = 0.1 * d.u01();
    // the draws above are made either way, so that the clean sets stay as they were
    const bool realistic = o.realistic_every > 0 && i % o.realistic_every == o.realistic_every - 1;
    // A realistic scene replaces the drawn settings. Its clean twin comes from sensor_free(noisy),
    // which keeps the objects and camera pose that make_scene stored in the noisy scene's options.
    if (realistic) so = scenes::realistic_options(so.seed, so.num_objects);
    const scenes::Scene noisy = scenes::make_scene(so);
    const scenes::Scene clean = realistic ? scenes::make_scene(scenes::sensor_free(noisy))
                                          : scenes::make_scene(clean_opt);
    cv::Mat rgb;
    // The rendered colour is treated as BGR and swapped to RGB before the frame is built.
    cv::cvtColor(noisy.color, rgb, cv::COLOR_BGR2RGB);
    // The depth range is drawn per scene: the minimum in 0 .. 400 mm and the maximum in 1000 ..
    // 2000 mm.
    const double depth_min = 400.0 * d.u01(), depth_max = 1000.0 + 1000.0 * d.u01();
    const velcor::RGBD frame(rgb, noisy.depth, depth_min, depth_max);
    // With test_every 5, scenes 4, 9, 14 and so on go to the test split.
    const bool test = i % o.test_every == o.test_every - 1;
    const std::string split = test ? "test" : "train";
    char prefix[32];
    // Scene 12 gets the file prefix "s00012_".
    std::snprintf(prefix, sizeof(prefix), "s%05d_", i);

    Pair suction, grip;
    cut_suction(clean, frame, o, d, suction);
    cut_grip(clean, frame, o, d, grip);
    write_patch_files(root, "suction", split, "suction", suction.pos, prefix);
    write_patch_files(root, "suction", split, "background", suction.neg, prefix);
    write_patch_files(root, "grip", split, "grip", grip.pos, prefix);
    write_patch_files(root, "grip", split, "background", grip.neg, prefix);
    // The counts are indexed as [test split?][positive?].
    counts.suction[test][1] += static_cast<std::int64_t>(suction.pos.size());
    counts.suction[test][0] += static_cast<std::int64_t>(suction.neg.size());
    counts.grip[test][1] += static_cast<std::int64_t>(grip.pos.size());
    counts.grip[test][0] += static_cast<std::int64_t>(grip.neg.size());
    if (progress) {
      char line[160];
      std::snprintf(line, sizeof(line), "scene %d (%s): suction %zu+/%zu-, grip %zu+/%zu-", i, split.c_str(),
                    suction.pos.size(), suction.neg.size(), grip.pos.size(), grip.neg.size());
      progress(line);
    }
  }
  return counts;
}

}  // namespace zorvex::patches
