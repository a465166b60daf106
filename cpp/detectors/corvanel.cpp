/*
 * Finds suction poses by scoring multi-scale classifier patches on a grid of locations over the
 * workspace. The grid scores are then smoothed, gated by instance masks and workspace containment,
 * optionally weighted by a hand-made score, and the best of each partition cell is kept.
 * find_suction_pose_multiscale walks the grid in chunks sized from score_budget and calls
 * get_suction_candidates for each chunk. That call prepares the frame's resized arrays once
 * (prepare_inputs) and cuts each location's patches (get_suctions), serially or in a worker pool.
 * A thread-local SearchScope lets the chunks share those arrays and records how window-made
 * patches were cut. release_scored_patches drops them after scoring, and the final selection cuts
 * them again only for the returned poses.
 */
#include "detectors/corvanel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/errors.h"
#include "core/pool.h"
#include "core/sink.h"
#include "platform/velcor/array_utils.h"
#include "platform/velcor/timer.h"
#include "search/cell_select.h"

namespace zorvex::corvanel {

namespace {

// 1 << 20 is 1048576 pixels. Keeping sides at or below it keeps a product of two sides well inside
// 64-bit integers.
constexpr int kMaxSide = 1 << 20;  // window and input sides beyond this are refused

int positive_side(double v, const char* key) {
  // The negated comparison also refuses NaN. The floor test refuses fractions, so 3.5 and 0 both
  // raise while 64.0 gives 64.
  if (!(v >= 1.0) || v > kMaxSide || v != std::floor(v))
    throw std::invalid_argument(std::string(key) + " entries must be whole numbers from 1 to " +
                                std::to_string(kMaxSide));
  return static_cast<int>(v);
}

// A box of a source clamped to it (both ends), never wrapping.
cv::Rect clamped(int x0, int y0, int w, int h, int cols, int rows) {
  // Example with cols = 100 and w = 20: x0 = -5 gives l = 0, r = 15 (width 15); x0 = 95 gives
  // width 5; x0 = 120 gives l = r = 100 (width 0). The 64-bit sum keeps x0 + w from overflowing.
  const int l = std::clamp(x0, 0, cols), t = std::clamp(y0, 0, rows);
  const int r = static_cast<int>(std::clamp<std::int64_t>(std::int64_t(x0) + w, l, cols));
  const int b = static_cast<int>(std::clamp<std::int64_t>(std::int64_t(y0) + h, t, rows));
  return {l, t, r - l, b - t};
}

int to_int_checked(std::int64_t v, const char* what) {
  // Limiting to half the int range leaves room for the window offsets and scalings applied to the
  // location afterwards.
  if (v < std::numeric_limits<int>::min() / 2 || v > std::numeric_limits<int>::max() / 2)
    throw std::out_of_range(std::string(what) + " lies far outside the frame");
  return static_cast<int>(v);
}

// While one search runs on this thread, the shared inputs of its frame are
// made once and handed to every chunk's candidates (the resized crops do not
// depend on the locations). The key tells a frame by its pixels and box, so
// any other frame, window set or array choice makes its own.
struct InputsKey {
  // The detector's address and the frame's pixel buffer addresses, together with the frame size
  // and box, tell one frame from another. No pixels are compared.
  const void* detector = nullptr;
  const uchar *rgb = nullptr, *depth = nullptr;
  cv::Size size;
  velcor::Box box;
  std::vector<cv::Size> sizes;
  int input_rows = 0, input_cols = 0;
  bool get_rgb = false, get_depth = false, depth2norm = false;

  InputsKey() = default;
  InputsKey(const void* det, const velcor::RGBD& f, const Windows& w, const ArrayKeys& k)
      : detector(det), rgb(f.rgb().data), depth(f.depth().data), size(f.width(), f.height()),
        box(f.workspace().bbox()), sizes(w.sizes), input_rows(w.input_rows), input_cols(w.input_cols),
        get_rgb(k.get_rgb), get_depth(k.get_depth), depth2norm(k.depth2norm) {}
  bool operator==(const InputsKey& o) const {
    return detector == o.detector && rgb == o.rgb && depth == o.depth && size == o.size && box == o.box &&
           sizes == o.sizes && input_rows == o.input_rows && input_cols == o.input_cols && get_rgb == o.get_rgb &&
           get_depth == o.get_depth && depth2norm == o.depth2norm;
  }
};

// The state of one search on one thread. key and in hold the shared inputs last prepared, and made
// holds the record of the last get_suction_candidates call.
struct SearchInputs {
  InputsKey key;
  std::shared_ptr<const CandidateInputs> in;

  // What the detector's own candidates of its last call were made from, and
  // which they are with the pixels of their window-made patches: the search
  // may let those patches go once scored and make them again for the poses
  // it returns (only while they are exactly as made and held by no one else).
  struct Pose {
    const Suction* pose;
    std::int64_t y, x;               // its location
    std::vector<const uchar*> pixels;  // of its window-made patches
  };
  struct Made {
    std::shared_ptr<const CandidateInputs> in;
    Windows windows;
    cv::Point_<std::int64_t> org;
    std::vector<Pose> poses;
  };
  std::shared_ptr<const Made> made;
};
// t_search is null outside a SearchScope. Then get_suction_candidates prepares its inputs on every
// call and records nothing.
thread_local SearchInputs* t_search = nullptr;

struct SearchScope {
  SearchInputs inputs;
  SearchInputs* outer;
  // Scopes nest: the constructor saves the enclosing search and the destructor restores it, even
  // when the search throws.
  SearchScope() : outer(t_search) { t_search = &inputs; }
  ~SearchScope() { t_search = outer; }
  SearchScope(const SearchScope&) = delete;
  SearchScope& operator=(const SearchScope&) = delete;
};

// Where the let-go patches of a scored location are made again from: a recipe
// and the pose's place in it (recipe -1: nothing was let go).
struct Remake {
  // recipe is a position in the search's recipes list, and pose is a position in that recipe's
  // poses.
  std::int32_t recipe = -1, pose = 0;
};

// Once a chunk is scored, the window-made patches of the detector's own
// candidates are let go, so that the search holds no more than a chunk of
// them at a time; a candidate another holder can see, or whose patches are
// not exactly as made, keeps them.
void release_scored_patches(const std::vector<SuctionPtr>& got, std::vector<std::shared_ptr<const SearchInputs::Made>>& recipes,
                            std::vector<Remake>& remake) {
  // remake grows by one entry per candidate even when nothing is released. It therefore stays
  // aligned with the grid locations across chunks, with -1 marking the ones kept whole.
  const size_t first = remake.size();
  remake.resize(first + got.size());
  const std::shared_ptr<const SearchInputs::Made> rec = t_search ? t_search->made : nullptr;
  // Release happens only when the last get_suction_candidates call left a record for exactly this
  // many candidates. Otherwise every patch stays in place.
  if (!rec || rec->poses.size() != got.size()) return;
  const std::vector<cv::Size>& scaled = rec->in->scaled_sizes;
  std::int32_t index = -1;
  for (size_t i = 0; i < got.size(); ++i) {
    Suction& s = *got[i];
    const SearchInputs::Pose& pose = rec->poses[i];
    // A candidate is skipped when it is not the recorded pose, when another SuctionPtr also holds
    // it, or when its patch count differs from the scale count.
    if (pose.pose != &s || got[i].use_count() != 1 || !s.arrays || s.arrays->size() != scaled.size()) continue;
    bool as_made = true;
    size_t t = 0;
    for (size_t j = 0; j < scaled.size() && as_made; ++j) {
      // Scales kept whole give views into the shared array. They cost no memory of their own and
      // are neither checked nor released.
      if (scaled[j].empty()) continue;
      const Image& im = (*s.arrays)[j];
      // A patch counts as made here only when it still points at the recorded pixels and no other
      // Mat shares its buffer. Dropping a shared or replaced patch would neither free memory nor
      // be remade faithfully.
      as_made = t < pose.pixels.size() && im.present && !im.owner && im.mat.data == pose.pixels[t++] &&
                (!im.mat.u || im.mat.u->refcount == 1);
    }
    if (!as_made) continue;
    // Only the window-made slots are emptied. The whole-scale views stay with the candidate.
    for (size_t j = 0; j < scaled.size(); ++j)
      if (!scaled[j].empty()) (*s.arrays)[j] = Image();
    // The recipe is appended once per chunk, and only when some candidate of the chunk actually
    // released patches.
    if (index < 0) {
      recipes.push_back(rec);
      index = static_cast<std::int32_t>(recipes.size() - 1);
    }
    remake[first + i] = Remake{index, static_cast<std::int32_t>(i)};
  }
}

}  // namespace

// Only the first two input_shape entries are read here, as rows and columns.
Windows read_windows(const Params& args) {
  Windows w;
  const std::vector<double> shape = args.get_list("input_shape");
  if (shape.size() < 2) throw std::invalid_argument("input_shape must give rows and columns");
  w.input_rows = positive_side(shape[0], "input_shape");
  w.input_cols = positive_side(shape[1], "input_shape");
  check_input_area(w.input_rows, w.input_cols);
  w.sizes = read_pad_sizes(args);
  return w;
}

std::vector<cv::Size> read_pad_sizes(const Params& args) {
  std::vector<cv::Size> sizes;
  // Each pad_sizes row is (w, h) and becomes cv::Size(width, height), in the listed order. That
  // order fixes the order of every candidate's patches.
  for (const auto& row : args.get_rows("pad_sizes")) {
    if (row.size() != 2) throw std::invalid_argument("pad_sizes must be pairs (w, h)");
    sizes.emplace_back(positive_side(row[0], "pad_sizes"), positive_side(row[1], "pad_sizes"));
  }
  return sizes;
}

ArrayKeys read_array_keys(const Params& args) {
  ArrayKeys k;
  k.get_rgb = args.get_bool("get_rgb");
  k.get_depth = args.get_bool("get_depth");
  k.depth2norm = args.get_bool("depth2norm");
  return k;
}

void check_patch_count(std::int64_t num_locations, std::int64_t num_sizes) {
  // Dividing instead of multiplying keeps a huge location count from overflowing. Taking at least
  // 1 size makes an empty pad_sizes count one patch per location.
  const std::int64_t n = std::max<std::int64_t>(num_sizes, 1);
  if (num_locations > kMaxPatches / n)
    throw std::invalid_argument("stride and pad_sizes would make " + std::to_string(num_locations) +
                                " suction locations with " + std::to_string(num_sizes) +
                                " window sizes each, more than " + std::to_string(kMaxPatches) +
                                " patches: raise stride or use fewer pad_sizes");
}

std::int64_t location_bytes(int input_rows, int input_cols, int channels, std::int64_t num_sizes) {
  // Negative sides count as 0. Example: a 224 x 224 x 3 input with 2 sizes costs 2 * (150528 +
  // kPatchBookkeeping) + kLocationBookkeeping bytes per location.
  const std::int64_t patch = std::int64_t(std::max(input_rows, 0)) * std::max(input_cols, 0) * std::max(channels, 0);
  return std::max<std::int64_t>(num_sizes, 0) * (patch + kPatchBookkeeping) + kLocationBookkeeping;
}

std::int64_t chunk_locations(std::int64_t budget, std::int64_t bytes_per_location) {
  // A chunk always holds at least one location, even when one location alone exceeds the budget.
  // With budget 1000 and 300 bytes per location a chunk is 3 locations.
  return std::max<std::int64_t>(budget / std::max<std::int64_t>(bytes_per_location, 1), 1);
}

CandidateInputs prepare_inputs(const ArrayKeys& keys, const velcor::RGBD& rgbd_crop, const Windows& windows,
                               std::int64_t whole_pixels) {
  CandidateInputs in;
  in.rgbd_crop = rgbd_crop;
  in.edge_crop = rgbd_crop.get_rgb_edges();
  in.keys = keys;
  for (const cv::Size& s : windows.sizes) {
    // The factor maps window pixels to input pixels. A 112-wide window feeding a 224-wide input
    // gives fx = 2, so a 640-wide crop scales to 1280 columns.
    const double fx = (1.0 * windows.input_cols) / s.width;
    const double fy = (1.0 * windows.input_rows) / s.height;
    const double rows = std::trunc(fy * rgbd_crop.height()), cols = std::trunc(fx * rgbd_crop.width());
    if (rows > kMaxSide || cols > kMaxSide)
      throw std::invalid_argument("pad_sizes: a window this small scales the workspace beyond " +
                                  std::to_string(kMaxSide) + " pixels");
    const int r = static_cast<int>(rows), c = static_cast<int>(cols);
    // Both calls run for every scale, whether the scale ends up kept whole or window-made.
    rgbd_crop.check_resize(r, c);
    rgbd_crop.array_channels(keys.get_rgb, keys.get_depth, keys.depth2norm);
    const std::int64_t pixels = std::int64_t(r) * c;
    // The pixel allowance is spent in window order. With 2,000,000 pixels and scales of 1,228,800
    // and 4,915,200 pixels, the first is resized whole and the second records only its scaled
    // size, so its patches are resized per location.
    if (pixels <= whole_pixels) {
      whole_pixels -= pixels;
      in.array_scales.push_back(rgbd_crop.resize(r, c).array(keys.get_rgb, keys.get_depth, keys.depth2norm));
      in.scaled_sizes.emplace_back();
    } else {
      in.array_scales.emplace_back();
      in.scaled_sizes.emplace_back(c, r);
    }
    in.coor_scales.emplace_back(fx, fy);
  }
  return in;
}

std::vector<SuctionPtr> get_suctions(const Windows& windows, const CandidateInputs& in,
                                     const Locations& locs, std::int64_t first, std::int64_t end,
                                     cv::Point_<std::int64_t> org) {
  std::vector<SuctionPtr> out;
  // An empty or reversed range returns no candidates before any argument is checked.
  if (end <= first) return out;
  if (first < 0 || end > static_cast<std::int64_t>(locs.Y.size()) ||
      end > static_cast<std::int64_t>(locs.X.size()))
    throw std::out_of_range("index out of range: the locations hold fewer entries than the range");
  if (windows.sizes.empty()) throw std::invalid_argument("pad_sizes must hold at least one (w, h)");
  const velcor::RGBD& crop = in.rgbd_crop;
  out.reserve(static_cast<size_t>(end - first));
  for (std::int64_t k = first; k < end; ++k) {
    const int xc = to_int_checked(locs.X[k], "a location"), yc = to_int_checked(locs.Y[k], "a location");
    ImageList patches;
    Image rgb, depth, edge;
    for (size_t j = 0; j < windows.sizes.size(); ++j) {
      const cv::Size& s = windows.sizes[j];
      // The window's corner is its centre minus half its size, floored at 0. xc = 5 with a 32-wide
      // window gives x0 = 0, so such windows shift rather than cut.
      const int x0 = std::max(0, xc - s.width / 2), y0 = std::max(0, yc - s.height / 2);
      const cv::Vec2d f = in.coor_scales.at(j);
      if (!std::isfinite(f[0]) || !std::isfinite(f[1]))
        throw std::invalid_argument("coor_scales must be finite numbers");
      // The patch corner in the scaled array is the window corner times the scale factor,
      // truncated toward zero.
      const double pxd = std::trunc(f[0] * x0), pyd = std::trunc(f[1] * y0);
      // The candidate's own RGB, depth and edge images come from the first window size only.
      if (j == 0) {
        // Cuts of the shared crop, no copies: a grid of many candidates
        // holds one frame's pixels, not one window's per candidate.
        const cv::Rect box = clamped(x0, y0, s.width, s.height, crop.width(), crop.height());
        // A window lying wholly off the crop falls back to crop.crop with its unclamped bounds.
        if (box.area() == 0) {
          const velcor::RGBD w = crop.crop(x0, y0, x0 + s.width, y0 + s.height);
          if (w.has_rgb()) rgb = Image(w.rgb());
          if (w.has_depth()) depth = Image(w.depth());
        } else {
          if (crop.has_rgb()) rgb = Image(crop.rgb()(box));
          if (crop.has_depth()) depth = Image(crop.depth()(box));
        }
        if (!in.edge_crop.empty())
          edge = Image(in.edge_crop(clamped(x0, y0, s.width, s.height, in.edge_crop.cols, in.edge_crop.rows)));
      }
      const cv::Mat& a = in.array_scales.at(j);
      // A whole scale is cut from its precomputed array. A window-made scale asks resized_array
      // for just this box of the virtually resized crop.
      const bool whole = j >= in.scaled_sizes.size() || in.scaled_sizes[j].empty();
      const cv::Size full = whole ? a.size() : in.scaled_sizes[j];
      // a patch starting left of or above the array is cut short, never wrapped
      const int px = static_cast<int>(std::clamp<double>(pxd, -double(windows.input_cols), full.width));
      const int py = static_cast<int>(std::clamp<double>(pyd, -double(windows.input_rows), full.height));
      const cv::Rect box = clamped(px, py, windows.input_cols, windows.input_rows, full.width, full.height);
      if (whole)
        patches.emplace_back(a(box));
      else
        patches.emplace_back(crop.resized_array(full.height, full.width, box, in.keys.get_rgb, in.keys.get_depth,
                                                in.keys.depth2norm));
    }
    std::int64_t cx = 0, cy = 0;
    // Locations are crop-relative. Adding the workspace origin gives the centre in whole-frame
    // pixels, and an overflow raises instead of wrapping.
    if (__builtin_add_overflow(std::int64_t(xc), org.x, &cx) || __builtin_add_overflow(std::int64_t(yc), org.y, &cy))
      throw std::overflow_error("org moves a location beyond 64-bit pixel positions");
    const PointN center{Num::integer(cx), Num::integer(cy)};
    out.push_back(std::make_shared<Suction>(center, std::nullopt, std::move(rgb), std::move(depth),
                                            std::move(edge), std::move(patches)));
  }
  return out;
}

Grid candidate_grid(int height, int width, const std::vector<cv::Size>& pad_sizes, int stride) {
  if (stride < 1) throw std::invalid_argument("stride must be at least 1");
  int px_max = 0, py_max = 0;
  for (const cv::Size& s : pad_sizes) {
    px_max = std::max(px_max, s.width);
    py_max = std::max(py_max, s.height);
  }
  Grid g;
  // The margin is half the largest window plus 10 pixels. Sizes (64, 48) and (96, 96) give 58 on
  // both axes. For a height of 480, span_y = 364, and stride 20 gives ceil(364 / 20) = 19 rows at
  // y = 58, 78, ..., 418.
  g.xc_shift = px_max / 2 + 10;
  g.yc_shift = py_max / 2 + 10;
  const std::int64_t span_y = std::int64_t(height) - 2 * std::int64_t(g.yc_shift);
  const std::int64_t span_x = std::int64_t(width) - 2 * std::int64_t(g.xc_shift);
  g.rows = span_y > 0 ? static_cast<int>((span_y + stride - 1) / stride) : 0;
  g.cols = span_x > 0 ? static_cast<int>((span_x + stride - 1) / stride) : 0;
  // A workspace too small for the margins yields an empty grid, returned before the patch-count
  // check.
  if (g.rows == 0 || g.cols == 0) return g;
  check_patch_count(std::int64_t(g.rows) * g.cols, static_cast<std::int64_t>(pad_sizes.size()));
  g.locs.Y.reserve(size_t(g.rows) * g.cols);
  g.locs.X.reserve(size_t(g.rows) * g.cols);
  // Locations are row-major, so location k sits at grid row k / cols and column k % cols. The
  // search relies on this when it reads and writes score_grid.
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      g.locs.Y.push_back(std::int64_t(r) * stride + g.yc_shift);
      g.locs.X.push_back(std::int64_t(c) * stride + g.xc_shift);
    }
  return g;
}

std::vector<double> average_scales(const std::vector<double>& patch_scores, std::int64_t num_suc) {
  if (num_suc < 1) return {};
  // n is the number of patches per candidate, truncated. The scores of candidate k sit at k * n
  // through k * n + n - 1. With 3 candidates and 6 scores, n = 2 and candidate 1 averages scores 2
  // and 3.
  const auto n = static_cast<std::int64_t>(static_cast<double>(patch_scores.size()) / num_suc);
  if (n < 1) throw std::invalid_argument("fewer classifier scores than candidates");
  std::vector<double> acc(static_cast<size_t>(num_suc), 0.0);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t k = 0; k < num_suc; ++k) acc[k] += patch_scores[static_cast<size_t>(k * n + i)];
  for (double& v : acc) v /= static_cast<double>(n);
  return acc;
}

cv::Mat smooth_scores(const cv::Mat& grid, const Rows& kernel) {
  if (kernel.empty() || kernel[0].empty())
    throw std::invalid_argument("nb_kernel must be a non-empty matrix");
  const size_t cols = kernel[0].size();
  cv::Mat k(static_cast<int>(kernel.size()), static_cast<int>(cols), CV_64F);
  double sum = 0.0;
  for (size_t r = 0; r < kernel.size(); ++r) {
    if (kernel[r].size() != cols) throw std::invalid_argument("nb_kernel rows must have one length");
    for (size_t c = 0; c < cols; ++c) {
      k.at<double>(static_cast<int>(r), static_cast<int>(c)) = kernel[r][c];
      sum += kernel[r][c];
    }
  }
  // The kernel is normalised to sum 1, so [[1, 1, 1]] weighs each neighbour 1/3. A zero or
  // non-finite sum is refused because it cannot be divided out.
  if (sum == 0.0 || !std::isfinite(sum)) throw std::invalid_argument("nb_kernel must not sum to 0");
  k /= sum;
  cv::Mat out;
  // filter2D correlates without flipping the kernel. Its default border reflects the grid without
  // repeating the edge cell, and the depth -1 keeps the grid's type.
  cv::filter2D(grid, out, -1, k);
  return out;
}

// ---- detector -------------------------------------------------------------------

std::optional<std::vector<SuctionPtr>> SuctionDetector::get_suction_candidates(const velcor::RGBD& rgbd,
                                                                              const cv::Mat* mask,
                                                                              const Locations* locs) {
  const Params& p = *args();
  int num_cpus = 0;
  // With use_ray the worker pool is started on every call, sized to all CPUs.
  if (p.get_bool("use_ray")) {
    num_cpus = pool::cpu_count();
    pool::init(num_cpus);
    print_line("Ray processing with " + std::to_string(num_cpus) + " cpus ... ");
  }
  const velcor::RGBD rgbd_crop = rgbd.crop();
  const velcor::Box box = rgbd.workspace().bbox();
  const Windows windows = read_windows(p);
  // The frame's array keys are read with the window sizes, before the
  // locations (none without a window size).
  ArrayKeys keys;
  if (!windows.sizes.empty()) keys = read_array_keys(p);

  Locations own;
  const Locations* where = locs;
  if (!where) {
    // stride is read only when the caller supplies no locations.
    const int stride = static_cast<int>(p.get_int_in("stride", 1, std::numeric_limits<int>::max()));
    if (!mask) {
      // Without a mask, every stride-th pixel of the crop is a location, rounded up. A crop 100
      // wide with stride 30 gives columns 0, 30, 60 and 90.
      const std::int64_t rows = (std::int64_t(rgbd_crop.height()) + stride - 1) / stride;
      const std::int64_t cols = (std::int64_t(rgbd_crop.width()) + stride - 1) / stride;
      check_patch_count(rows * cols, static_cast<std::int64_t>(windows.sizes.size()));
      for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < cols; ++c) {
          own.Y.push_back(r * stride);
          own.X.push_back(c * stride);
        }
    } else {
      if (mask->dims != 2 || mask->channels() != 1) throw std::invalid_argument("mask must be a 2-D array");
      // The mask is first cut to the workspace box so that its coordinates match the crop's.
      const cv::Mat cut = (*mask)(clamped(box.left, box.top, box.width(), box.height(), mask->cols, mask->rows));
      if (!cut.empty()) {
        // Every nonzero entry of sparse_mask's result becomes one location.
        const cv::Mat on = velcor::MaskUtils().sparse_mask(cut, stride) != 0;
        check_patch_count(cv::countNonZero(on), static_cast<std::int64_t>(windows.sizes.size()));
        cv::Mat nz;
        cv::findNonZero(on, nz);  // row-major order
        for (int i = 0; i < static_cast<int>(nz.total()); ++i) {
          const cv::Point pt = nz.at<cv::Point>(i);
          own.Y.push_back(pt.y);
          own.X.push_back(pt.x);
        }
      }
    }
    where = &own;
  } else {
    check_patch_count(static_cast<std::int64_t>(where->Y.size()), static_cast<std::int64_t>(windows.sizes.size()));
  }
  const auto N = static_cast<std::int64_t>(where->Y.size());
  // X may be longer than Y; only the first N entries of each are read.
  if (static_cast<std::int64_t>(where->X.size()) < N)
    throw std::out_of_range("index out of range: locs holds fewer columns than rows");

  std::vector<SuctionPtr> joined;
  if (N > 0) {
    std::shared_ptr<const CandidateInputs> made;
    const InputsKey key(this, rgbd, windows, keys);
    // Prepared inputs are reused only inside a SearchScope and only when the key matches.
    // Otherwise they are made afresh and, within a scope, stored for the next chunk.
    if (t_search && t_search->in && t_search->key == key) {
      made = t_search->in;
    } else {
      made = std::make_shared<const CandidateInputs>(prepare_inputs(keys, rgbd_crop, windows));
      if (t_search) {
        t_search->key = key;
        t_search->in = made;
      }
    }
    const CandidateInputs& in = *made;
    const cv::Point_<std::int64_t> org(box.left, box.top);
    if (p.get_bool("use_ray")) {
      if (num_cpus == 0) num_cpus = pool::cpu_count();
      // The range [0, N) is split across the CPUs, and the parts are joined in range order. The
      // output therefore follows the location order, just as the serial path does.
      const auto ranges = velcor::ArrayUtils().get_range_partition(0, N, num_cpus);
      const auto shared_in = pool::put(in);
      const auto shared_locs = pool::put(*where);
      const auto parts = pool::map_parts<std::vector<SuctionPtr>>(
          static_cast<int>(ranges.size()), [&](int i) {
            const auto& r = ranges[static_cast<size_t>(i)];
            return get_suctions(windows, *shared_in, *shared_locs, r.first, r.second, org);
          });
      for (const auto& part : parts) joined.insert(joined.end(), part.begin(), part.end());
    } else {
      joined = get_suctions(windows, in, *where, 0, N, org);
    }
    if (t_search) {
      // The previous record is cleared, so a record always describes this call's candidates. A new
      // one is made only when some scale is window-made.
      t_search->made.reset();
      const bool window_made = std::any_of(in.scaled_sizes.begin(), in.scaled_sizes.end(),
                                           [](const cv::Size& z) { return !z.empty(); });
      if (window_made) {
        auto rec = std::make_shared<SearchInputs::Made>();
        rec->in = made;
        rec->windows = windows;
        rec->org = org;
        rec->poses.reserve(joined.size());
        for (size_t k = 0; k < joined.size(); ++k) {
          const SuctionPtr& s = joined[k];
          // For each candidate, its location and the data pointers of its window-made patches are
          // stored in scale order. release_scored_patches walks them in that same order.
          SearchInputs::Pose pose{s.get(), where->Y[k], where->X[k], {}};
          for (size_t j = 0; j < in.scaled_sizes.size(); ++j)
            if (!in.scaled_sizes[j].empty() && s->arrays && j < s->arrays->size())
              pose.pixels.push_back((*s->arrays)[j].mat.data);
          rec->poses.push_back(std::move(pose));
        }
        t_search->made = std::move(rec);
      }
    }
  }
  // N = 0 also ends here, printing the message and returning nullopt.
  if (joined.empty()) {
    print_line("No suctions candidates found ...");
    return std::nullopt;
  }
  return joined;
}

velcor::RGBD SuctionDetector::make_frame(cv::Mat rgb, cv::Mat depth, velcor::WorkSpace workspace) const {
  const Params& p = *args();
  // Both depth limits are read from the parameters on every call.
  const double depth_min = p.get_real("depth_min");
  const double depth_max = p.get_real("depth_max");
  return velcor::RGBD(std::move(rgb), std::move(depth), depth_min, depth_max, std::move(workspace));
}

SearchResult SuctionDetector::find_suction_pose_multiscale(
    const velcor::RGBD& rgbd, const MaskDetections* mask_det,
    const std::function<void(const SuctionsPtr&)>& report) {
  const Params& p = *args();
  velcor::Timer timer;
  // gidx is set from class_index("suction") on every search.
  gidx = class_index("suction");
  const std::vector<cv::Size> pad_sizes = read_pad_sizes(p);
  if (pad_sizes.empty()) throw std::invalid_argument("pad_sizes must hold at least one (w, h)");
  const int stride = static_cast<int>(p.get_int_in("stride", 1, std::numeric_limits<int>::max()));
  const velcor::WorkSpace& ws = rgbd.workspace();
  const Grid grid = candidate_grid(ws.height(), ws.width(), pad_sizes, stride);

  // ---- candidates and classifier scores: the whole grid, or chunk after ----
  // ---- chunk of it when its patches exceed the budget                    ----
  const SearchScope scope;
  // An empty grid still runs the loop once with an empty part. get_suction_candidates then prints
  // "No suctions candidates found ...", returns nullopt, and the search prints "Found no Suction
  // ..." and returns an empty result.
  const std::int64_t num_locs = std::int64_t(grid.rows) * grid.cols;
  // per location, where its let-go patches are made again from
  std::vector<std::shared_ptr<const SearchInputs::Made>> recipes;
  std::vector<Remake> remake;
  const PatchNetSpec& input = spec();  // the patch size the classifier takes
  // The chunk size comes from the classifier's input shape, not from the windows. The budget thus
  // bounds the patches held for scoring.
  const std::int64_t chunk = chunk_locations(
      score_budget, location_bytes(input.input_shape[0], input.input_shape[1], input.input_shape[2],
                                   static_cast<std::int64_t>(pad_sizes.size())));
  bool counted = false;
  std::optional<std::vector<SuctionPtr>> suctions;
  std::vector<double> scores;
  double find_s = 0.0, score_s = 0.0;
  for (std::int64_t first = 0; first < std::max<std::int64_t>(num_locs, 1); first += chunk) {
    const std::int64_t end = std::min(num_locs, first + chunk);
    const auto t0 = velcor::Timer::Clock::now();
    Locations part;
    part.Y.assign(grid.locs.Y.begin() + first, grid.locs.Y.begin() + end);
    part.X.assign(grid.locs.X.begin() + first, grid.locs.X.begin() + end);
    // Clearing the record before each chunk keeps a record of an earlier call from being matched
    // to this chunk.
    if (t_search) t_search->made.reset();
    auto got = get_suction_candidates(rgbd, nullptr, &part);
    if (!got) {
      print_line("Found no Suction ...");
      return {};
    }
    const auto n_part = static_cast<std::int64_t>(got->size());
    // The scores are laid back onto the grid: one pose per location, each
    // with its centre and its patches.
    if (n_part != end - first)
      throw std::invalid_argument("get_suction_candidates gave " + std::to_string(n_part) + " suctions for " +
                                  std::to_string(end - first) + " locations; one per location is needed");
    for (const SuctionPtr& s : *got) {
      if (!s) throw TypeError("get_suction_candidates gave None in place of a SUCTION");
      if (!s->arrays) throw TypeError("'NoneType' object is not iterable (a suction candidate has no arrays)");
      if (!s->im_center) throw TypeError("a suction candidate has no im_center");
    }
    // every chunk gives one pose per location, so the count is the grid's
    if (!counted) {
      print_line("Found " + std::to_string(num_locs) + " suction candidates ...");
      counted = true;
    }
    std::vector<cv::Mat> suction_arrays;
    suction_arrays.reserve(static_cast<size_t>(n_part) * pad_sizes.size());
    for (const SuctionPtr& s : *got)
      for (const Image& im : *s->arrays) suction_arrays.push_back(im.mat);
    const auto t1 = velcor::Timer::Clock::now();
    find_s += std::chrono::duration<double>(t1 - t0).count();

    // No transform is passed, so the patches go to the classifier as they were cut.
    const cv::Mat probs = predict_arrays(suction_arrays, nullptr, nullptr);
    if (probs.rows != static_cast<int>(suction_arrays.size()) || probs.cols <= gidx)
      throw std::out_of_range("index " + std::to_string(gidx) +
                              " is out of bounds: the classifier gave too few rows or columns");
    std::vector<double> patch_scores(static_cast<size_t>(probs.rows));
    for (int r = 0; r < probs.rows; ++r) patch_scores[r] = probs.at<double>(r, gidx);
    const std::vector<double> part_scores = average_scales(patch_scores, n_part);
    scores.insert(scores.end(), part_scores.begin(), part_scores.end());
    suction_arrays.clear();
    // Releasing right after scoring means at most one chunk of window-made patches is held at a
    // time.
    release_scored_patches(*got, recipes, remake);
    if (!suctions) suctions.emplace();
    suctions->insert(suctions->end(), got->begin(), got->end());
    score_s += std::chrono::duration<double>(velcor::Timer::Clock::now() - t1).count();
  }
  // suctions is set here because the loop ran at least once, and each pass either returned or
  // appended.
  const auto num_suc = static_cast<std::int64_t>(suctions->size());
  timer.pin_seconds("Find_candidates", find_s);
  timer.pin_seconds("Deep_scoring", score_s);

  // ---- smoothing over the grid ----
  const Rows kernel = p.get_rows("nb_kernel");
  // The scores are in row-major grid order, so reshaping to grid.rows rows puts location k at (k /
  // cols, k % cols).
  cv::Mat score_grid = cv::Mat(scores, true).reshape(1, grid.rows);
  score_grid = smooth_scores(score_grid, kernel);
  timer.pin_time("nb_inter");

  // ---- instance masks ----
  std::vector<cv::Point2d> mask_centers;
  if (mask_det) {
    const int H = rgbd.height(), W = rgbd.width();
    // Every mask must lie on the whole frame's grid, because candidate centres are whole-frame
    // pixels.
    for (const cv::Mat& m : mask_det->masks)
      if (m.dims != 2 || m.rows != H || m.cols != W || m.channels() != 1)
        throw std::invalid_argument("mask_det masks must be N x H x W on the frame's pixel grid");
    // A candidate keeps its score only where its own pixel lies on a mask.
    for (std::int64_t k = 0; k < num_suc; ++k) {
      const PointN& c = *(*suctions)[static_cast<size_t>(k)]->im_center;
      // The centre is truncated toward zero to pick its pixel. A centre off the frame never lies
      // on a mask, so its smoothed score is set to 0.
      const auto x = static_cast<int>(c.x.v), y = static_cast<int>(c.y.v);
      bool on = false;
      if (x >= 0 && y >= 0 && x < W && y < H)
        for (const cv::Mat& m : mask_det->masks) {
          double v = 0.0;
          switch (m.depth()) {
            case CV_8U: v = m.at<std::uint8_t>(y, x); break;
            case CV_8S: v = m.at<std::int8_t>(y, x); break;
            case CV_16U: v = m.at<std::uint16_t>(y, x); break;
            case CV_16S: v = m.at<std::int16_t>(y, x); break;
            case CV_32S: v = m.at<std::int32_t>(y, x); break;
            case CV_32F: v = m.at<float>(y, x); break;
            default: v = m.at<double>(y, x); break;
          }
          if (v > 0) {
            on = true;
            break;
          }
        }
      if (!on) score_grid.at<double>(static_cast<int>(k / grid.cols), static_cast<int>(k % grid.cols)) = 0.0;
    }
    // Each box centre is the floored midpoint of b[0], b[2] and of b[1], b[3]. These centres feed
    // the mask weight below.
    for (const cv::Vec4d& b : mask_det->boxes)
      mask_centers.emplace_back(std::floor((b[0] + b[2]) / 2.0), std::floor((b[1] + b[3]) / 2.0));
    timer.pin_time("check_mask");
  }

  // ---- workspace containment ----
  std::vector<cv::Point2d> all_centers;
  all_centers.reserve(static_cast<size_t>(num_suc));
  for (const SuctionPtr& s : *suctions) all_centers.emplace_back(s->im_center->x.v, s->im_center->y.v);
  // contain_points gives one flag per centre, and only the candidates inside the workspace go on.
  const std::vector<bool> inside = ws.contain_points(all_centers);
  std::vector<SuctionPtr> kept;
  std::vector<std::int64_t> kept_locs;
  std::vector<double> kept_scores;
  std::vector<cv::Point2d> centers;
  for (std::int64_t k = 0; k < num_suc; ++k) {
    if (!inside[static_cast<size_t>(k)]) continue;
    kept.push_back((*suctions)[static_cast<size_t>(k)]);
    kept_locs.push_back(k);
    // The kept score is the smoothed and mask-gated grid value at the candidate's own location.
    kept_scores.push_back(score_grid.at<double>(static_cast<int>(k / grid.cols), static_cast<int>(k % grid.cols)));
    centers.push_back(all_centers[static_cast<size_t>(k)]);
  }
  // The full candidate list is dropped here. kept now holds the only pointers to the surviving
  // candidates.
  suctions.reset();
  if (kept.empty()) {
    print_line("Found no Suction ...");
    return {};
  }
  const size_t n = kept.size();

  // ---- hand-made score ----
  std::optional<ScoreSeq> exp_seq;
  if (!p.get_bool("use_only_deep_score")) {
    const double depth_max = p.get_real_positive("depth_max");
    const double edge_max = p.get_real_positive("num_edge_px_max");
    const velcor::ArrayUtils au;
    const std::vector<double> bias = ws.center_bias(centers);
    double center_dis = 0.0;
    if (mask_det) center_dis = p.get_real_positive("max_mask_center_dis");
    std::vector<double> exp_scores(n);
    for (size_t i = 0; i < n; ++i) {
      if (!kept[i]->suction_depth)
        throw TypeError("unsupported operand type(s) for /: 'NoneType' and 'float' (a suction has no depth)");
      const Num depth = *kept[i]->suction_depth;
      // Each weight is clipped to [0, 1]. Depth 0.5 with depth_max 1.0 gives 0.5, and any depth at
      // or beyond depth_max gives 0.
      const double depth_w = au.truncate(1.0 - depth.v / depth_max, 0, 1);
      const double edge_w = au.truncate(1.0 - static_cast<double>(kept[i]->get_num_edge_px()) / edge_max, 0, 1);
      const double spatial_w = au.truncate(1.0 - bias[i], 0, 1);
      const double invalid_depth = depth.v > 100 ? 1.0 : 0.0;
      double mask_w = 1.0;
      if (mask_det) {
        // No instance: no centre to be near, so no candidate gains weight.
        double dd = std::numeric_limits<double>::infinity();
        for (const cv::Point2d& mc : mask_centers)
          dd = std::min(dd, std::hypot(centers[i].x - mc.x, centers[i].y - mc.y));
        // Nearest box centre 30 pixels away with max_mask_center_dis 100 gives 0.7. Any distance
        // of 100 or more gives 0.
        mask_w = au.truncate(1.0 - dd / center_dis, 0, 1);
      }
      exp_scores[i] = depth_w * std::pow(edge_w, 0.2) * std::pow(spatial_w, 0.1) * invalid_depth * mask_w;
    }
    exp_seq = ScoreSeq::array(exp_scores);
    timer.pin_time("Exp_scoring");
  }

  // ---- the best of every cell ----
  const auto [px, py] = search::read_partitions(p);
  const velcor::CellIndices cells = velcor::ArrayUtils().meshgrid_locs(centers, px, py);
  // The threshold keeps its integer form when the setting is written as an integer.
  const Num high = [&] {
    const Number t = p.get_number("suc_det_thresh");
    return Num(t.value, t.is_int);
  }();
  const std::int64_t top_n = p.get_int_at_least("top_n", 1);
  // The set holds the kept candidates, their smoothed scores, the threshold and the hand-made
  // scores when computed. Cell selection then ranks subsets of it.
  auto all = std::make_shared<Suctions>(std::move(kept), SeqForm::List, ScoreSeq::array(kept_scores),
                                        std::nullopt, high, std::move(exp_seq));
  const std::vector<std::int64_t> out_inds =
      search::select_per_cell(cells, px, py, [&](const std::vector<std::int64_t>& inds) {
        return all->get_part(inds)->get_top_n_inds_v2(top_n);
      });
  // out_inds are positions into the kept list, in the order select_per_cell returned them.
  SuctionsPtr result = all->get_part(out_inds);
  // the returned poses get their let-go patches back, the very pixels scored
  for (size_t p = 0; p < out_inds.size(); ++p) {
    const SuctionPtr& s = result->suctions().at(p);
    // A kept position leads to its grid location and then to that location's remake entry; -1
    // means the patches were never released.
    const Remake& r = remake.at(static_cast<size_t>(kept_locs.at(static_cast<size_t>(out_inds[p]))));
    if (r.recipe < 0) continue;
    const SearchInputs::Made& rec = *recipes[static_cast<size_t>(r.recipe)];
    const SearchInputs::Pose& pose = rec.poses[static_cast<size_t>(r.pose)];
    // The recipe holds the chunk's prepared inputs through its shared pointer until now. This
    // rebuilds one candidate at the recorded location with the same windows and origin and takes
    // only its patches.
    const auto again = get_suctions(rec.windows, *rec.in, Locations{{pose.y}, {pose.x}}, 0, 1, rec.org);
    s->arrays = again.at(0)->arrays;
  }
  timer.pin_time("Select_best");
  print_line(timer.pin_times_str());
  if (report) {
    report(result);
  } else {
    // Without a report callback, only the result's address is printed.
    char text[64];
    std::snprintf(text, sizeof text, "<SUCTIONS object at %p>", static_cast<const void*>(result.get()));
    print_line(text);
  }
  return {result};
}

cv::Mat SuctionDetector::show_suctions(const velcor::RGBD& rgbd, const Suctions& suctions,
                                       const std::string& disp_mode) const {
  // The markers need colours, so a set without them raises before anything is drawn.
  if (!suctions.colors()) throw TypeError("'NoneType' object is not iterable (disp_colors is None)");
  std::vector<std::optional<PointN>> centers;
  for (const SuctionPtr& s : suctions.suctions()) centers.push_back(s->im_center);
  return show_markers(rgbd, centers, *suctions.colors(), disp_mode);
}

cv::Mat SuctionDetector::show_markers(const velcor::RGBD& rgbd, const std::vector<std::optional<PointN>>& centers,
                                      const std::vector<Color>& colors, const std::string& disp_mode) const {
  cv::Mat im = rgbd.disp(disp_mode);
  const Params& p = *args();
  // Only as many markers are drawn as the shorter of the two lists.
  const size_t count = std::min(centers.size(), colors.size());
  for (size_t i = 0; i < count; ++i) {
    // Size and thickness are read inside the loop, so with no markers neither setting is read.
    const int size = static_cast<int>(p.get_int_in("marker_size", -kMaxSide, kMaxSide));
    const int thick = static_cast<int>(p.get_int_in("marker_thick", 1, 32767));  // OpenCV's own limits
    if (!centers[i]) throw TypeError("'NoneType' object is not subscriptable (im_center is None)");
    const PointN& c = *centers[i];
    if (!std::isfinite(c.x.v) || !std::isfinite(c.y.v))
      throw std::invalid_argument("cannot draw a suction whose im_center is not finite");
    // Centres far outside the image are drawn (clipped) at a bounded spot.
    const auto bound = [](double v) { return static_cast<int>(std::clamp(std::trunc(v), -1e6, 1e6)); };
    const Color& col = colors[i];
    cv::drawMarker(im, cv::Point(bound(c.x.v), bound(c.y.v)), cv::Scalar(col[0], col[1], col[2]),
                   cv::MARKER_TILTED_CROSS, size, thick);
  }
  return im;
}

}  // namespace zorvex::corvanel
