/*
 * Splits a frame into object instances without a learned model and packs them into per-class
 * tables. segment checks the images and, when the depth image yields a support plane, takes the
 * depth road: pixels standing above the plane are cut at valleys, joined by depth and colour
 * rules, grown, extended into missing samples and rejoined by colour. Otherwise the colour road
 * separates pixels that lie far from the frame's dominant colour. Both roads end in collect, which
 * boxes, scores and orders the instances. SegmenterSettings validates each value on set, and
 * per_class hands every instance to the first non-background class.
 */
#include "platform/daskel/instance_detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <opencv2/imgproc.hpp>
#include <queue>
#include <stdexcept>
#include <tuple>

namespace zorvex::daskel {

// ---- settings ------------------------------------------------------------------

const std::vector<std::string>& SegmenterSettings::keys() {
  // These are the names that set and get accept, in the same order, one each.
  static const std::vector<std::string> k{
      "min_depth",    "plane_step",   "plane_iterations", "plane_tolerance", "min_height",
      "jump",         "jump_ratio",   "crease_step",      "crease_depth",    "chroma_jump",
      "min_area",     "area_scale",   "height_scale",     "color_distance",  "color_scale",
      "seed",         "merge_chroma", "enclosed_share",   "thin_width"};
  return k;
}

namespace {

// NaN fails the first test, so undefined numbers are rejected along with fractions, values below
// min and values over 1e9; the last bound keeps the int cast in range.
int whole_at_least(const std::string& key, double v, int min) {
  if (!(v >= min) || v != std::floor(v) || v > 1e9)
    throw std::invalid_argument(key + " must be a whole number >= " + std::to_string(min));
  return static_cast<int>(v);
}
double non_negative(const std::string& key, double v) {
  // Both helpers reject NaN and infinities; non_negative admits 0 and positive does not.
  if (!(v >= 0) || !std::isfinite(v)) throw std::invalid_argument(key + " must be >= 0");
  return v;
}
double positive(const std::string& key, double v) {
  if (!(v > 0) || !std::isfinite(v)) throw std::invalid_argument(key + " must be > 0");
  return v;
}

}  // namespace

void SegmenterSettings::set(const std::string& key, double v) {
  // Each value is checked against its own range before the field changes, so a rejected value
  // leaves the settings as they were; an unknown key throws.
  if (key == "min_depth") min_depth = non_negative(key, v);
  else if (key == "plane_step") plane_step = whole_at_least(key, v, 1);
  else if (key == "plane_iterations") plane_iterations = whole_at_least(key, v, 1);
  else if (key == "plane_tolerance") plane_tolerance = positive(key, v);
  else if (key == "min_height") min_height = non_negative(key, v);
  else if (key == "jump") jump = non_negative(key, v);
  else if (key == "jump_ratio") jump_ratio = non_negative(key, v);
  else if (key == "crease_step") crease_step = whole_at_least(key, v, 1);
  else if (key == "crease_depth") crease_depth = non_negative(key, v);
  else if (key == "chroma_jump") chroma_jump = non_negative(key, v);
  else if (key == "min_area") min_area = whole_at_least(key, v, 1);
  else if (key == "area_scale") area_scale = positive(key, v);
  else if (key == "height_scale") height_scale = positive(key, v);
  else if (key == "color_distance") color_distance = non_negative(key, v);
  else if (key == "color_scale") color_scale = positive(key, v);
  else if (key == "seed") seed = static_cast<std::uint64_t>(whole_at_least(key, v, 0));
  else if (key == "merge_chroma") merge_chroma = non_negative(key, v);
  else if (key == "enclosed_share") enclosed_share = positive(key, v);
  else if (key == "thin_width") thin_width = non_negative(key, v);
  else throw std::invalid_argument("unknown instance detector setting '" + key + "'");
}

double SegmenterSettings::get(const std::string& key) const {
  if (key == "min_depth") return min_depth;
  if (key == "plane_step") return plane_step;
  if (key == "plane_iterations") return plane_iterations;
  if (key == "plane_tolerance") return plane_tolerance;
  if (key == "min_height") return min_height;
  if (key == "jump") return jump;
  if (key == "jump_ratio") return jump_ratio;
  if (key == "crease_step") return crease_step;
  if (key == "crease_depth") return crease_depth;
  if (key == "chroma_jump") return chroma_jump;
  if (key == "min_area") return min_area;
  if (key == "area_scale") return area_scale;
  if (key == "height_scale") return height_scale;
  if (key == "color_distance") return color_distance;
  if (key == "color_scale") return color_scale;
  // set admits seeds up to 1e9 only, so the double returned here is exact.
  if (key == "seed") return static_cast<double>(seed);
  if (key == "merge_chroma") return merge_chroma;
  if (key == "enclosed_share") return enclosed_share;
  if (key == "thin_width") return thin_width;
  throw std::invalid_argument("unknown instance detector setting '" + key + "'");
}

void MaskRCNNDetector::load_model(const SegmenterSettings& s, const std::string& config_file,
                                  const std::string& checkpoint_file) {
  // Only the settings and the two file names are stored; no file is opened here.
  settings_ = s;
  config_file_ = config_file;
  checkpoint_file_ = checkpoint_file;
}

// ---- results ---------------------------------------------------------------------

cv::Mat Detections::full_mask(size_t i, uchar on) const {
  // An index past the instance list gives an all-zero mask of frame size.
  cv::Mat out = cv::Mat::zeros(frame, CV_8U);
  if (i >= instances.size()) return out;
  const Instance& in = instances[i];
  // The box is clipped to the frame and the mask is read at the same offset, so an instance partly
  // outside the frame keeps its in-frame part; `on` is written wherever the mask is non-zero.
  const cv::Rect r = in.box & cv::Rect(0, 0, frame.width, frame.height);
  if (r.empty()) return out;
  out(r).setTo(on, in.mask(r - in.box.tl()));
  return out;
}

int object_class(const std::vector<std::string>& classes) {
  // Returns the first class not named "__background__", or -1 when every name is that one or the
  // list is empty.
  for (size_t j = 0; j < classes.size(); ++j)
    if (classes[j] != "__background__") return static_cast<int>(j);
  return -1;
}

std::vector<ClassDetections> per_class(const Detections& dets, const std::vector<std::string>& classes) {
  std::vector<ClassDetections> out(classes.size());
  const int target = object_class(classes);
  for (size_t j = 0; j < classes.size(); ++j) {
    out[j].name = classes[j];
    // Only the target class gets rows; every other class gets a 0x5 table and no masks, and so
    // does every class when there is no target.
    const bool takes = static_cast<int>(j) == target;
    const int n = takes ? static_cast<int>(dets.instances.size()) : 0;
    out[j].boxes = cv::Mat::zeros(n, 5, CV_64F);
    for (int i = 0; i < n; ++i) {
      const Instance& in = dets.instances[i];
      auto* row = out[j].boxes.ptr<double>(i);
      // Each row holds x0, y0, x1, y1, score, with the right and bottom edges one past the box: a
      // box at (10, 20) of size 30x40 gives 10, 20, 40, 60.
      row[0] = in.box.x;
      row[1] = in.box.y;
      row[2] = in.box.x + in.box.width;
      row[3] = in.box.y + in.box.height;
      row[4] = in.score;
      out[j].masks.push_back(in.mask.clone());
    }
  }
  return out;
}

// ---- the segmenter -------------------------------------------------------------------

namespace {

class Rng {
 public:
  // Each call advances a 64-bit counter by a fixed step and mixes the result with shifts and
  // multiplies, so a given seed always gives the same sequence.
  explicit Rng(std::uint64_t seed) : x_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (x_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // The modulo needs n > 0; fit_plane calls this only with at least 30 samples.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }

 private:
  std::uint64_t x_;
};

struct DisjointSets {
  std::vector<int> parent;
  explicit DisjointSets(int n) : parent(n) {
    for (int i = 0; i < n; ++i) parent[i] = i;
  }
  int find(int i) {
    while (parent[i] != i) {
      // Path halving: each step points a node at its grandparent, which shortens later finds.
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
  void unite(int a, int b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    // The larger root goes under the smaller, so every set's root is its smallest member and
    // instances merged in join_parts take their lowest label.
    if (a < b) std::swap(a, b);
    parent[a] = b;
  }
};

struct Sample {
  // Holds one grid sample: pixel column u, row v, inverse depth w and depth z.
  float u, v, w, z;
};

// Fits 1/z = a u + b v + c to the dominant plane; false when there is none.
bool fit_plane(const cv::Mat& z, const cv::Mat& valid, const SegmenterSettings& s, cv::Vec3d* plane) {
  std::vector<Sample> pts;
  // The grid starts half a step in, so with plane_step 4 the samples sit at 2, 6, 10, ... on both
  // axes; only valid pixels are kept.
  for (int v = s.plane_step / 2; v < z.rows; v += s.plane_step) {
    const float* zr = z.ptr<float>(v);
    const uchar* vr = valid.ptr<uchar>(v);
    for (int u = s.plane_step / 2; u < z.cols; u += s.plane_step)
      if (vr[u]) pts.push_back({float(u), float(v), 1.0f / zr[u], zr[u]});
  }
  if (pts.size() < 30) return false;
  // Candidate planes are scored on about 2000 samples at most: 10000 samples give a stride of 5.
  const size_t stride = std::max<size_t>(1, pts.size() / 2000);
  auto residual = [](const Sample& p, const cv::Vec3d& q) {
    // The inverse-depth error times z squared approximates the error in depth, because a small
    // change dw in 1/z moves z by about z² dw; at z = 2, an error of 0.01 in w reads as 0.04.
    return std::abs(q[0] * p.u + q[1] * p.v + q[2] - p.w) * double(p.z) * double(p.z);
  };
  Rng rng(s.seed);
  cv::Vec3d best;
  long best_count = -1;
  const double tol = s.plane_tolerance;
  for (int it = 0; it < s.plane_iterations; ++it) {
    // The three draws may repeat a sample; the determinant is then 0 and the triple is skipped.
    const Sample& p1 = pts[rng.below(pts.size())];
    const Sample& p2 = pts[rng.below(pts.size())];
    const Sample& p3 = pts[rng.below(pts.size())];
    // Cramer's rule on [u v 1] (a b c)^T = w; a small determinant is a thin triangle.
    const double det = p1.u * (p2.v - p3.v) - p1.v * (p2.u - p3.u) + (p2.u * p3.v - p3.u * p2.v);
    // The determinant is twice the signed triangle area in pixels, so triangles under 100 square
    // pixels are skipped.
    if (std::abs(det) < 200.0) continue;
    const double a = (p1.w * (p2.v - p3.v) - p1.v * (p2.w - p3.w) + (p2.w * p3.v - p3.w * p2.v)) / det;
    const double b = (p1.u * (p2.w - p3.w) - p1.w * (p2.u - p3.u) + (p2.u * p3.w - p3.u * p2.w)) / det;
    const double c = (p1.u * (p2.v * p3.w - p3.v * p2.w) - p1.v * (p2.u * p3.w - p3.u * p2.w) +
                      p1.w * (p2.u * p3.v - p3.u * p2.v)) / det;
    const cv::Vec3d q(a, b, c);
    long count = 0;
    for (size_t i = 0; i < pts.size(); i += stride)
      if (residual(pts[i], q) < tol) ++count;
    // Ties keep the earlier plane, and the seed fixes which triples are tried, so the same frame
    // and settings always pick the same plane.
    if (count > best_count) {
      best_count = count;
      best = q;
    }
  }
  if (best_count <= 0) return false;
  // Refine: weighted least squares (residuals in depth units) on the inliers, twice.
  long inliers = 0;
  for (int round = 0; round < 2; ++round) {
    cv::Matx33d A = cv::Matx33d::zeros();
    cv::Vec3d rhs(0, 0, 0);
    inliers = 0;
    for (const auto& p : pts) {
      if (residual(p, best) >= tol) continue;
      ++inliers;
      // The weight z^4 is the square of the residual's z² factor, so the fit minimises depth
      // errors rather than inverse-depth errors.
      const double wt = double(p.z) * p.z * p.z * p.z;
      const cv::Vec3d x(p.u, p.v, 1.0);
      A += wt * x * x.t();
      rhs += wt * p.w * x;
    }
    // Fewer than three inliers cannot fix three unknowns.
    if (inliers < 3) return false;
    cv::Vec3d sol;
    // When the normal equations cannot be solved, the previous plane is kept.
    if (!cv::solve(A, rhs, sol, cv::DECOMP_CHOLESKY)) break;
    best = sol;
  }
  // A plane that carries less than a tenth of the frame is no support surface.
  if (inliers * 10 < static_cast<long>(pts.size())) return false;
  *plane = best;
  return true;
}

cv::Mat to_bgr8(const cv::Mat& color) {
  cv::Mat c8 = color;
  // convertTo without a scale saturates, so a 16-bit value of 1000 becomes 255 rather than being
  // scaled down.
  if (color.depth() != CV_8U) color.convertTo(c8, CV_8U);
  if (c8.channels() == 3) return c8;
  cv::Mat out;
  // Grey and BGRA images become three-channel BGR; any other channel count throws.
  if (c8.channels() == 1) cv::cvtColor(c8, out, cv::COLOR_GRAY2BGR);
  else if (c8.channels() == 4) cv::cvtColor(c8, out, cv::COLOR_BGRA2BGR);
  else throw std::invalid_argument("colour image must have 1, 3 or 4 channels");
  return out;
}

// Per-pixel chromaticity (b, g, r) / (b + g + r); dark pixels (too little
// light to tell a colour) are flagged and never cut on.
void chromaticity(const cv::Mat& bgr, cv::Mat& chroma, cv::Mat& dark) {
  chroma.create(bgr.size(), CV_32FC3);
  dark.create(bgr.size(), CV_8U);
  for (int v = 0; v < bgr.rows; ++v) {
    const auto* in = bgr.ptr<cv::Vec3b>(v);
    auto* out = chroma.ptr<cv::Vec3f>(v);
    auto* dk = dark.ptr<uchar>(v);
    for (int u = 0; u < bgr.cols; ++u) {
      const float sum = float(in[u][0]) + in[u][1] + in[u][2];
      // A pixel is dark when its three channels sum to less than 60, for example (15, 20, 20).
      dk[u] = sum < 60.0f;
      // The floor of 1 avoids division by zero on a black pixel; (30, 60, 90) has a sum of 180 and
      // gives (1/6, 1/3, 1/2).
      const float inv = 1.0f / std::max(sum, 1.0f);
      out[u] = {in[u][0] * inv, in[u][1] * inv, in[u][2] * inv};
    }
  }
}

inline float chroma_diff(const cv::Vec3f& a, const cv::Vec3f& b) {
  // The largest of the three channel differences.
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// What the splitting and growing steps see of a frame.
struct Field {
  // All maps share this grid and are read by the flat index v * W + u.
  int W = 0, H = 0;
  cv::Mat fg;        // CV_8U, 1 = object pixel
  cv::Mat cut;       // CV_8U, 1 = seam pixel (joins nothing)
  cv::Mat z;         // CV_32F depth, empty on the colour road
  cv::Mat chroma;    // CV_32FC3 or empty
  cv::Mat dark;      // CV_8U with chroma
  double jump = 0, jump_ratio = 0, chroma_jump = 0;

  bool depth_joins(int i, int j) const {
    if (z.empty()) return true;
    const float a = z.ptr<float>()[i], b = z.ptr<float>()[j];
    // Two depths join when they differ by no more than the larger of the fixed and the relative
    // limit: with jump 5 and jump_ratio 0.02, 1000 and 1015 differ by 15 against max(5, 20) = 20,
    // so they join.
    return std::abs(a - b) <= std::max(jump, jump_ratio * std::min(a, b));
  }
  bool chroma_joins(int i, int j) const {
    // The colour test passes when there is no colour or chroma_jump is 0; it also passes when
    // either pixel is dark.
    if (chroma.empty() || chroma_jump <= 0) return true;
    if (dark.ptr<uchar>()[i] || dark.ptr<uchar>()[j]) return true;
    return chroma_diff(chroma.ptr<cv::Vec3f>()[i], chroma.ptr<cv::Vec3f>()[j]) <= chroma_jump;
  }
  float cost(int i, int j) const {
    float c = 0.0f;
    if (!z.empty()) c += std::abs(z.ptr<float>()[i] - z.ptr<float>()[j]);
    // A colour break adds 1000 to the depth difference, so growth crosses it only after every
    // cheaper queued step.
    if (!chroma.empty() && chroma_jump > 0 && !chroma_joins(i, j)) c += 1000.0f;
    return c;
  }
};

// Components of the object pixels under the join rules, small ones dropped,
// then seams and fragments grown into the instances. Returns the label image
// (CV_32S, 0 = none, 1..n) and n.
int label_instances(const Field& f, int min_area, cv::Mat& labels) {
  const int W = f.W, H = f.H, N = W * H;
  const uchar* fg = f.fg.ptr<uchar>();
  const uchar* cut = f.cut.ptr<uchar>();
  DisjointSets sets(N);
  for (int v = 0; v < H; ++v)
    for (int u = 0; u < W; ++u) {
      const int i = v * W + u;
      // Seam pixels stay out of the union step, so a cut line separates the pixels on its two
      // sides; seams are labelled only later, by growing.
      if (!fg[i] || cut[i]) continue;
      // Linking each pixel to its right and lower neighbour covers every 4-neighbour pair once.
      if (u + 1 < W && fg[i + 1] && !cut[i + 1] && f.depth_joins(i, i + 1) && f.chroma_joins(i, i + 1))
        sets.unite(i, i + 1);
      if (v + 1 < H && fg[i + W] && !cut[i + W] && f.depth_joins(i, i + W) && f.chroma_joins(i, i + W))
        sets.unite(i, i + W);
    }
  std::vector<int> size(N, 0);
  for (int i = 0; i < N; ++i)
    if (fg[i] && !cut[i]) ++size[sets.find(i)];
  labels = cv::Mat::zeros(H, W, CV_32S);
  int* lab = labels.ptr<int>();
  std::vector<int> id(N, 0);
  int n = 0;
  for (int i = 0; i < N; ++i) {
    if (!fg[i] || cut[i]) continue;
    const int r = sets.find(i);
    // Components smaller than min_area get no label here; their pixels remain object pixels and
    // are taken over by the growing below.
    if (size[r] < min_area) continue;
    // Labels are numbered 1..n in the raster order of each kept component's first pixel.
    if (!id[r]) id[r] = ++n;
    lab[i] = id[r];
  }
  // Seeded region growing into the unlabelled object pixels, cheapest step first.
  using Item = std::tuple<float, int, int>;  // cost, pixel, label
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue;
  auto push_neighbours = [&](int i) {
    const int u = i % W, v = i / W;
    // These are the 4-neighbours inside the frame; -1 marks a side beyond the edge.
    const int nb[4] = {u > 0 ? i - 1 : -1, u + 1 < W ? i + 1 : -1, v > 0 ? i - W : -1, v + 1 < H ? i + W : -1};
    for (int j : nb)
      if (j >= 0 && fg[j] && !lab[j]) queue.emplace(f.cost(i, j), j, lab[i]);
  };
  for (int i = 0; i < N; ++i)
    if (lab[i]) push_neighbours(i);
  while (!queue.empty()) {
    // The queue orders entries by step cost, then pixel index, then label, so the result is fixed;
    // a pixel keeps the first label popped for it and later entries are dropped.
    const auto [c, j, l] = queue.top();
    queue.pop();
    if (lab[j]) continue;
    lab[j] = l;
    push_neighbours(j);
  }
  // n counts only the components kept before growing; object pixels connected to none of them stay
  // 0.
  return n;
}

// Missing depth samples next to an instance: they join it when their colour
// is nearer to the instance's mean chromaticity than to the table's (dark
// samples, which show no colour: when their brightness is nearer to the
// instance's than to the table's), or (without colour) when most of their
// valid neighbours belong to it. A sample decided by colour can join from
// any distance, one ring at a time (a dark or shiny face that lost most of
// its depth); the neighbour vote reaches six rings at most.
void fill_missing(const cv::Mat& valid, const cv::Mat& fg, const cv::Mat& bgr, const cv::Mat& chroma,
                  const cv::Mat& dark, int n, cv::Mat& labels) {
  // Works only on invalid samples; depth_road marks object pixels only where depth is valid, so
  // none of these carries a label yet.
  const int W = labels.cols, H = labels.rows;
  int* lab = labels.ptr<int>();
  const uchar* ok = valid.ptr<uchar>();
  const uchar* obj = fg.ptr<uchar>();
  std::vector<cv::Vec3d> mean(n + 1, cv::Vec3d(0, 0, 0));
  std::vector<double> count(n + 1, 0.0), bright(n + 1, 0.0), bright_count(n + 1, 0.0);
  const bool colour = !chroma.empty();
  auto brightness = [&bgr](int i) {
    const cv::Vec3b c = bgr.ptr<cv::Vec3b>()[i];
    return double(c[0]) + c[1] + c[2];
  };
  if (colour) {
    const auto* ch = chroma.ptr<cv::Vec3f>();
    const uchar* dk = dark.ptr<uchar>();
    for (int i = 0; i < W * H; ++i) {
      if (!ok[i]) continue;
      // Valid pixels outside the objects give the table's statistics under label 0; valid object
      // pixels that are still unlabelled are skipped.
      const int l = obj[i] ? lab[i] : 0;  // 0: the table
      if (obj[i] && !l) continue;
      bright[l] += brightness(i);
      bright_count[l] += 1.0;
      // Brightness means use every valid pixel, while chromaticity means use only pixels bright
      // enough to show a colour.
      if (dk[i]) continue;
      mean[l] += cv::Vec3d(ch[i][0], ch[i][1], ch[i][2]);
      count[l] += 1.0;
    }
    for (int l = 0; l <= n; ++l) {
      if (count[l] > 0) mean[l] /= count[l];
      if (bright_count[l] > 0) bright[l] /= bright_count[l];
    }
  }
  constexpr int kVoteRings = 6;
  std::vector<int> frontier, next;
  // queued holds the last round that queued each pixel, so a pixel enters a round's list at most
  // once.
  std::vector<int> queued(static_cast<size_t>(W) * H, -1);
  auto queue_neighbours = [&](int i, int round, std::vector<int>& into) {
    const int u = i % W, v = i / W;
    for (int dv = -1; dv <= 1; ++dv)
      for (int du = -1; du <= 1; ++du) {
        // Only unlabelled invalid samples among the 8-neighbours inside the frame are queued.
        if ((!du && !dv) || u + du < 0 || u + du >= W || v + dv < 0 || v + dv >= H) continue;
        const int j = i + dv * W + du;
        if (ok[j] || lab[j] || queued[j] == round) continue;
        queued[j] = round;
        into.push_back(j);
      }
  };
  for (int i = 0; i < W * H; ++i)
    if (lab[i]) queue_neighbours(i, 0, frontier);
  std::vector<std::pair<int, int>> adopt;
  // Each round extends the labels by one ring of 8-neighbours, up to W + H rounds.
  for (int round = 0; !frontier.empty() && round < W + H; ++round) {
    adopt.clear();
    for (int i : frontier) {
      if (ok[i] || lab[i]) continue;
      const int u = i % W, v = i / W;
      // A pixel has at most eight distinct neighbour labels, so nine slots are enough.
      int votes[9] = {0}, labs[9] = {0}, nl = 0, table = 0;
      for (int dv = -1; dv <= 1; ++dv)
        for (int du = -1; du <= 1; ++du) {
          if ((!du && !dv) || u + du < 0 || u + du >= W || v + dv < 0 || v + dv >= H) continue;
          const int j = i + dv * W + du;
          if (lab[j]) {
            int k = 0;
            while (k < nl && labs[k] != lab[j]) ++k;
            if (k == nl) labs[nl++] = lab[j];
            ++votes[k];
          } else if (ok[j] && !obj[j]) {
            ++table;
          }
        }
      if (!nl) continue;
      int best = 0;
      for (int k = 1; k < nl; ++k)
        if (votes[k] > votes[best]) best = k;
      const int l = labs[best];
      bool take;
      // The colour test needs a sample that shows a colour and means for both the instance and the
      // table; otherwise brightness decides, and without colour the neighbour vote decides.
      if (colour && !dark.ptr<uchar>()[i] && count[0] > 0 && count[l] > 0) {
        const cv::Vec3f c = chroma.ptr<cv::Vec3f>()[i];
        const cv::Vec3d cd(c[0], c[1], c[2]);
        take = cv::norm(cd - mean[l]) < cv::norm(cd - mean[0]);
      } else if (colour && dark.ptr<uchar>()[i] && bright_count[0] > 0 && bright_count[l] > 0) {
        const double b = brightness(i);
        take = std::abs(b - bright[l]) < std::abs(b - bright[0]);
      } else {
        // The vote runs only in the first six rounds and needs at least as many neighbours of the
        // winning label as table neighbours: 3 against 3 joins, 2 against 3 does not.
        take = round < kVoteRings && votes[best] >= table;
      }
      if (take) adopt.emplace_back(i, l);
    }
    // Adoptions are applied after the whole round is decided, so each decision sees only earlier
    // rounds' labels and scan order does not matter.
    for (const auto& [i, l] : adopt) lab[i] = l;
    next.clear();
    // Only newly adopted pixels extend the frontier; a sample refused now is tried again if a
    // later adoption queues it.
    for (const auto& [i, l] : adopt) queue_neighbours(i, round + 1, next);
    frontier.swap(next);
  }
}

// Parts of one object that depth steps or lost samples cut apart are joined
// again (with colour only): an instance joins the neighbour it shares the
// longest border with when both have one colour and the neighbour encloses
// it (at least `enclosed_share` of the pixels around it, a bottle's neck on
// its body), or it is thin (no wider than `thin_width` pixels, a tool's shaft
// beside its handle), or most of their border runs through missing depth
// (both sides of a face that lost a band of samples). Two colours are one when their mean chromaticities
// differ by at most `merge_chroma`; instances that are mostly too dark to
// show a colour compare their mean brightness instead.
void join_parts(const cv::Mat& bgr, const cv::Mat& chroma, const cv::Mat& dark, const cv::Mat& valid, int n,
                const SegmenterSettings& s, cv::Mat& labels) {
  // Nothing is joined without colour, with fewer than two instances, or with merge_chroma 0.
  if (chroma.empty() || n < 2 || s.merge_chroma <= 0) return;
  const int W = labels.cols, H = labels.rows;
  const int* lab = labels.ptr<int>();
  std::vector<cv::Vec3d> mean(n + 1, cv::Vec3d(0, 0, 0));
  std::vector<double> lit(n + 1, 0.0), area(n + 1, 0.0), bright(n + 1, 0.0), around(n + 1, 0.0);
  std::vector<std::map<int, int>> border(n + 1), bridged(n + 1);
  const uchar* ok = valid.ptr<uchar>();
  const auto* ch = chroma.ptr<cv::Vec3f>();
  const auto* px = bgr.ptr<cv::Vec3b>();
  const uchar* dk = dark.ptr<uchar>();
  for (int v = 0; v < H; ++v)
    for (int u = 0; u < W; ++u) {
      const int i = v * W + u, a = lab[i];
      if (!a) continue;
      area[a] += 1;
      bright[a] += double(px[i][0]) + px[i][1] + px[i][2];
      if (!dk[i]) {
        mean[a] += cv::Vec3d(ch[i][0], ch[i][1], ch[i][2]);
        lit[a] += 1;
      }
      const int nb[4] = {u > 0 ? i - 1 : -1, u + 1 < W ? i + 1 : -1, v > 0 ? i - W : -1, v + 1 < H ? i + W : -1};
      for (int j : nb) {
        if (j < 0 || lab[j] == a) continue;
        // around counts every side of the instance that faces another label or an unlabelled
        // pixel; sides on the frame edge are not counted.
        around[a] += 1;
        if (!lab[j]) continue;
        ++border[a][lab[j]];
        // A shared side is bridged when either of its pixels lacks valid depth.
        if (!ok[i] || !ok[j]) ++bridged[a][lab[j]];
      }
    }
  // An instance is dim when fewer than half its pixels are bright enough to show a colour.
  auto dim = [&](int a) { return lit[a] < 0.5 * area[a]; };
  for (int a = 1; a <= n; ++a) {
    if (lit[a] > 0) mean[a] /= lit[a];
    if (area[a] > 0) bright[a] /= area[a];
  }
  auto one_colour = [&](int a, int b) {
    // A dim instance and a coloured one are never one colour; two dim instances must have mean
    // brightness within 40.
    if (dim(a) != dim(b)) return false;
    if (dim(a)) return std::abs(bright[a] - bright[b]) <= 40.0;  // sums of the three channels
    const cv::Vec3d d = mean[a] - mean[b];
    return std::max({std::abs(d[0]), std::abs(d[1]), std::abs(d[2])}) <= s.merge_chroma;
  };
  auto thin = [&](int a) {
    if (s.thin_width <= 0) return false;
    cv::Mat m = labels == a;
    const cv::Rect box = cv::boundingRect(m);
    cv::Mat padded;
    cv::copyMakeBorder(m(box), padded, 1, 1, 1, 1, cv::BORDER_CONSTANT, cv::Scalar(0));
    cv::Mat dist;
    // The one-pixel zero border makes the box edge count as outside. The largest distance is about
    // half the widest part, so a strip 4 pixels wide reaches 2 and passes a thin_width of 4.
    cv::distanceTransform(padded, dist, cv::DIST_L2, cv::DIST_MASK_PRECISE);
    double widest = 0;
    cv::minMaxLoc(dist, nullptr, &widest);
    return 2.0 * widest <= s.thin_width;
  };
  DisjointSets sets(n + 1);
  // Every decision uses statistics from before any join, and joins chain through the sets: if a
  // joins b and b joins c, all three merge.
  for (int a = 1; a <= n; ++a) {
    if (border[a].empty() || around[a] <= 0) continue;
    int b = 0, shared = 0;
    // The partner is the neighbour with the longest shared border; the map runs in label order and
    // the test is strict, so ties go to the lower label.
    for (const auto& [l, c] : border[a])
      if (c > shared) {
        b = l;
        shared = c;
      }
    if (!one_colour(a, b)) continue;
    // With enclosed_share 0.7, an instance with 100 outward sides joins a partner it shares 80 of
    // them with. The thin rule needs at least 3 shared sides. The bridged rule needs at least 5,
    // with 60 percent of them through missing depth.
    if (shared >= s.enclosed_share * around[a] || (shared >= 3 && thin(a)) ||
        (shared >= 5 && bridged[a][b] >= 0.6 * shared))
      sets.unite(a, b);
  }
  // Each pixel takes its set's root, the lowest label in the group, so the labels can have gaps;
  // collect skips labels with no pixels.
  int* out = labels.ptr<int>();
  for (int i = 0; i < W * H; ++i)
    if (out[i]) out[i] = sets.find(out[i]);
}

Detections collect(const cv::Mat& labels, int n, const cv::Mat& contrast, bool median,
                   const SegmenterSettings& s, double contrast_scale) {
  Detections out;
  out.frame = labels.size();
  const int W = labels.cols, H = labels.rows;
  // Boxes start inverted (minimum at W or H, maximum at -1), so a label's first pixel sets them.
  std::vector<int> x0(n + 1, W), y0(n + 1, H), x1(n + 1, -1), y1(n + 1, -1), area(n + 1, 0);
  std::vector<std::vector<float>> values(n + 1);
  for (int v = 0; v < H; ++v) {
    const int* lr = labels.ptr<int>(v);
    const float* cr = contrast.ptr<float>(v);
    for (int u = 0; u < W; ++u) {
      const int l = lr[u];
      if (!l) continue;
      x0[l] = std::min(x0[l], u);
      x1[l] = std::max(x1[l], u);
      y0[l] = std::min(y0[l], v);
      y1[l] = std::max(y1[l], v);
      ++area[l];
      // Non-finite values, such as the NaN heights of samples added by fill_missing, are left out
      // of the median or mean.
      if (std::isfinite(cr[u])) values[l].push_back(cr[u]);
    }
  }
  for (int l = 1; l <= n; ++l) {
    // min_area is checked again because growing, filling and joining all change the areas.
    if (area[l] < s.min_area) continue;
    Instance in;
    in.box = cv::Rect(x0[l], y0[l], x1[l] - x0[l] + 1, y1[l] - y0[l] + 1);
    // The mask is 255 on this instance inside its box and 0 elsewhere, including on other
    // instances that overlap the box.
    in.mask = labels(in.box) == l;
    in.area = area[l];
    auto& vals = values[l];
    if (!vals.empty()) {
      if (median) {
        // For an even count this takes the upper of the two middle values.
        std::nth_element(vals.begin(), vals.begin() + vals.size() / 2, vals.end());
        in.contrast = vals[vals.size() / 2];
      } else {
        double sum = 0;
        for (float x : vals) sum += x;
        in.contrast = sum / vals.size();
      }
    }
    // Each factor rises from 0 towards 1. With the area equal to area_scale and the contrast equal
    // to its scale, each factor is 1 - e^-1 ≈ 0.632, for a score of about 0.40. Contrast of 0 or
    // below gives a score of 0.
    in.score = (1.0 - std::exp(-in.area / s.area_scale)) *
               (1.0 - std::exp(-std::max(0.0, in.contrast) / contrast_scale));
    out.instances.push_back(std::move(in));
  }
  // Highest score first; equal scores run top to bottom, then left to right.
  std::stable_sort(out.instances.begin(), out.instances.end(), [](const Instance& a, const Instance& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.box.y != b.box.y) return a.box.y < b.box.y;
    return a.box.x < b.box.x;
  });
  return out;
}

Detections depth_road(const cv::Mat& bgr, const cv::Mat& z, const cv::Mat& valid, const cv::Vec3d& plane,
                      const SegmenterSettings& s) {
  const int W = z.cols, H = z.rows;
  Field f;
  f.W = W;
  f.H = H;
  f.z = z;
  f.jump = s.jump;
  f.jump_ratio = s.jump_ratio;
  f.chroma_jump = s.chroma_jump;
  f.fg = cv::Mat::zeros(H, W, CV_8U);
  cv::Mat height(H, W, CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
  for (int v = 0; v < H; ++v) {
    const float* zr = z.ptr<float>(v);
    const uchar* vr = valid.ptr<uchar>(v);
    uchar* fr = f.fg.ptr<uchar>(v);
    float* hr = height.ptr<float>(v);
    for (int u = 0; u < W; ++u) {
      if (!vr[u]) continue;
      // This is the plane's inverse depth at the pixel; at or below 1e-12 the plane's depth is
      // taken as infinite.
      const double wp = plane[0] * u + plane[1] * v + plane[2];
      const double zp = wp > 1e-12 ? 1.0 / wp : std::numeric_limits<double>::infinity();
      // Height is the distance in front of the plane: a plane depth of 1000 and a sample at 950
      // give 50, which is an object pixel when min_height is at most 50.
      const double h = zp - zr[u];
      // Infinite heights are stored as 1e9 so they stay finite for the contrast; invalid pixels
      // keep NaN.
      hr[u] = static_cast<float>(std::min(h, 1e9));
      fr[u] = h >= s.min_height;
    }
  }
  // Valleys: smoothed depth over the object pixels, then the chord test in inverse depth.
  f.cut = cv::Mat::zeros(H, W, CV_8U);
  if (s.crease_depth > 0) {
    cv::Mat fgf, zf, zs, ws;
    f.fg.convertTo(fgf, CV_32F);
    cv::Mat zm = z.mul(fgf);
    // Unnormalised 3x3 sums of the masked depth and of the object mask, with zero padding outside
    // the frame; their ratio is taken below.
    cv::boxFilter(zm, zs, CV_32F, cv::Size(3, 3), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
    cv::boxFilter(fgf, zf, CV_32F, cv::Size(3, 3), cv::Point(-1, -1), false, cv::BORDER_CONSTANT);
    ws = cv::Mat::zeros(H, W, CV_32F);
    for (int v = 0; v < H; ++v) {
      const uchar* fr = f.fg.ptr<uchar>(v);
      const float* a = zs.ptr<float>(v);
      const float* b = zf.ptr<float>(v);
      float* w = ws.ptr<float>(v);
      for (int u = 0; u < W; ++u)
        if (fr[u] && b[u] > 0) w[u] = b[u] / a[u];  // 1 / mean depth
    }
    // kd ≈ k/√2 makes the diagonal steps about as long as the straight ones: crease_step 5 gives
    // kd = 4.
    const int k = s.crease_step, kd = std::max(1, static_cast<int>(std::lround(k * 0.70710678)));
    // Offsets are (row, column): horizontal, vertical and the two diagonals.
    const int dirs[4][2] = {{0, k}, {k, 0}, {kd, kd}, {kd, -kd}};
    for (int v = 0; v < H; ++v) {
      const uchar* fr = f.fg.ptr<uchar>(v);
      uchar* cr = f.cut.ptr<uchar>(v);
      const float* wr = ws.ptr<float>(v);
      for (int u = 0; u < W; ++u) {
        if (!fr[u]) continue;
        const double wp = wr[u];
        const double zz = 1.0 / wp;
        for (const auto& d : dirs) {
          const int v1 = v - d[0], u1 = u - d[1], v2 = v + d[0], u2 = u + d[1];
          // A direction is tried only when both of its ends lie inside the frame and on object
          // pixels.
          if (v1 < 0 || v2 >= H || u1 < 0 || u1 >= W || u2 < 0 || u2 >= W) continue;
          if (!f.fg.at<uchar>(v1, u1) || !f.fg.at<uchar>(v2, u2)) continue;
          const double chord = 0.5 * (ws.at<float>(v1, u1) + ws.at<float>(v2, u2));
          // The chord's inverse depth above the centre's, times z², is how far the centre lies
          // behind the line between the two ends. Ends at 1000 and a centre at 1010 give about 10,
          // which makes a seam pixel when crease_depth is below that.
          if ((chord - wp) * zz * zz > s.crease_depth) {
            cr[u] = 1;
            break;
          }
        }
      }
    }
  }
  // Colour is optional on this road; without it the chroma maps stay empty and every colour rule
  // passes.
  if (!bgr.empty()) chromaticity(bgr, f.chroma, f.dark);
  cv::Mat labels;
  const int n = label_instances(f, s.min_area, labels);
  // Filling needs the grown labels, joining reads the filled ones, and collect sees the final ids.
  fill_missing(valid, f.fg, bgr, f.chroma, f.dark, n, labels);
  join_parts(bgr, f.chroma, f.dark, valid, n, s, labels);
  // Contrast here is the median height above the plane, scaled by height_scale.
  Detections out = collect(labels, n, height, true, s, s.height_scale);
  out.used_depth = true;
  out.plane = plane;
  return out;
}

Detections color_road(const cv::Mat& bgr, const SegmenterSettings& s) {
  const int W = bgr.cols, H = bgr.rows;
  cv::Mat f32, lab;
  // The 0..1 float image gives Lab with L in 0..100 and a, b roughly within -128..127.
  bgr.convertTo(f32, CV_32F, 1.0 / 255.0);
  cv::cvtColor(f32, lab, cv::COLOR_BGR2Lab);
  // Dominant colour: mode of a coarse Lab histogram over every other pixel.
  const int bl = 13, ba = 32;
  std::vector<int> hist(bl * ba * ba, 0);
  auto bin = [&](const cv::Vec3f& p) {
    // Bins are 8 units wide on every axis: L needs 13 bins, and a and b, shifted by 128, need 32
    // each.
    const int l = std::clamp(static_cast<int>(p[0] / 8.0f), 0, bl - 1);
    const int a = std::clamp(static_cast<int>((p[1] + 128.0f) / 8.0f), 0, ba - 1);
    const int b = std::clamp(static_cast<int>((p[2] + 128.0f) / 8.0f), 0, ba - 1);
    return (l * ba + a) * ba + b;
  };
  // Only every other row and column is counted, a quarter of the pixels.
  for (int v = 0; v < H; v += 2) {
    const auto* row = lab.ptr<cv::Vec3f>(v);
    for (int u = 0; u < W; u += 2) ++hist[bin(row[u])];
  }
  // On a tie the lowest bin index wins.
  const int mode = static_cast<int>(std::max_element(hist.begin(), hist.end()) - hist.begin());
  cv::Vec3d bg(0, 0, 0);
  double cnt = 0;
  for (int v = 0; v < H; v += 2) {
    const auto* row = lab.ptr<cv::Vec3f>(v);
    for (int u = 0; u < W; u += 2)
      if (bin(row[u]) == mode) {
        bg += cv::Vec3d(row[u][0], row[u][1], row[u][2]);
        cnt += 1;
      }
  }
  bg /= std::max(cnt, 1.0);
  // Refine on everything close to it (the mode bin cuts the table's own spread).
  {
    cv::Vec3d acc(0, 0, 0);
    double c2 = 0;
    // The radius is half of color_distance and at least 4; with color_distance 20, every pixel
    // within 10 of the first estimate enters the refined mean.
    const double r = std::max(4.0, s.color_distance * 0.5);
    for (int v = 0; v < H; v += 2) {
      const auto* row = lab.ptr<cv::Vec3f>(v);
      for (int u = 0; u < W; u += 2) {
        const cv::Vec3d p(row[u][0], row[u][1], row[u][2]);
        if (cv::norm(p - bg) < r) {
          acc += p;
          c2 += 1;
        }
      }
    }
    // This is a single refining pass; when nothing lies within the radius, the mode-bin mean
    // stays.
    if (c2 > 0) bg = acc / c2;
  }
  cv::Mat dist(H, W, CV_32F);
  Field f;
  f.W = W;
  f.H = H;
  f.chroma_jump = s.chroma_jump;
  f.fg.create(H, W, CV_8U);
  for (int v = 0; v < H; ++v) {
    const auto* row = lab.ptr<cv::Vec3f>(v);
    float* dr = dist.ptr<float>(v);
    uchar* fr = f.fg.ptr<uchar>(v);
    for (int u = 0; u < W; ++u) {
      const double d = cv::norm(cv::Vec3d(row[u][0], row[u][1], row[u][2]) - bg);
      dr[u] = static_cast<float>(d);
      fr[u] = d > s.color_distance;
    }
  }
  const cv::Mat k3 = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
  // The 3x3 opening removes any part that no 3x3 square fits inside.
  cv::morphologyEx(f.fg, f.fg, cv::MORPH_OPEN, k3);
  // This road has no seams and no depth, so only the colour rule joins pixels and the colour
  // penalty is the only growing cost.
  f.cut = cv::Mat::zeros(H, W, CV_8U);
  chromaticity(bgr, f.chroma, f.dark);
  cv::Mat labels;
  const int n = label_instances(f, s.min_area, labels);
  // Contrast here is the mean Lab distance from the background, scaled by color_scale; this road
  // runs no filling or joining.
  return collect(labels, n, dist, false, s, s.color_scale);
}

}  // namespace

Detections segment(const cv::Mat& color, const cv::Mat& depth, const SegmenterSettings& s) {
  if (color.empty() && depth.empty()) throw std::invalid_argument("instance detector: no image given");
  if (!color.empty() && !depth.empty() && color.size() != depth.size())
    throw std::invalid_argument("instance detector: colour and depth images differ in size");
  const cv::Mat bgr = color.empty() ? cv::Mat() : to_bgr8(color);
  if (!depth.empty()) {
    cv::Mat d = depth;
    // Only channel 0 of a multi-channel depth image is used.
    if (d.channels() > 1) cv::extractChannel(depth, d, 0);
    cv::Mat z;
    d.convertTo(z, CV_32F);
    // Valid depth is at least min_depth (and above 0 even when min_depth is 0), is not NaN (z == z
    // fails only for NaN), and is finite.
    cv::Mat valid = (z >= static_cast<float>(std::max(s.min_depth, 1e-6))) & (z == z);
    valid &= z < std::numeric_limits<float>::infinity();
    // The comparisons give 255; dividing by 255 makes the mask 0/1, as the roads read it.
    valid /= 255;
    cv::Vec3d plane;
    // Without a plane the depth goes unused and the frame takes the colour road.
    if (fit_plane(z, valid, s, &plane)) return depth_road(bgr, z, valid, plane, s);
  }
  if (!bgr.empty()) return color_road(bgr, s);
  // Depth with no plane and no colour gives no instances, with the frame size taken from the depth
  // image.
  Detections none;
  none.frame = depth.size();
  return none;
}

}  // namespace zorvex::daskel
