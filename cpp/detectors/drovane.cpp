#include "detectors/drovane.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/display.h"
#include "core/pyformat.h"
#include "core/sink.h"
#include "search/edge_pair.h"

namespace zorvex::drovane {

namespace {

constexpr std::int64_t kBig = std::numeric_limits<int>::max() / 4;

int whole(double v) {
  // int(): toward zero, held in the int range.
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::trunc(std::clamp(v, -1.0e9, 1.0e9)));
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Every pair of the search competes for a slot with its prior, read from the
// turned depth in place; only a pair that the table admits has its patch cut
// and becomes an ombry Grip. Pairs whose prior cannot reach the lowest kept
// one are passed over on a bound of the prior, before it is worked out.
class SlotVisitor : public search::EdgePairVisitor {
 public:
  SlotVisitor(const Params& args, const ombry::RGBD& rgbd, SlotTable& table, bool integral_angles)
      : args_(args), rgbd_(rgbd), table_(table), integral_angles_(integral_angles) {}

  bool wants(const search::PairView& p) override {
    if (!limits_) {
      grip_w_max_ = args_.get_real("grip_w_max");
      grip_deep_max_ = args_.get_real("grip_deep_max");
      limits_ = true;
    }
    const search::PatchBox& b = p.box;
    if (p.angle_index != band_angle_ || b.top != band_top_ || b.bottom != band_bottom_ || p.margin != band_margin_) {
      band_angle_ = p.angle_index;  // a new row band
      band_top_ = b.top;
      band_bottom_ = b.bottom;
      band_margin_ = p.margin;
      bound_.reset();
      read_ = 0;
    }
    // The bound costs one pass over the row band: it is made once the pairs
    // of the band have read as many samples, so a sparse row costs at most
    // twice what reading its pairs does.
    const std::int64_t band_area = std::int64_t(p.depth_rot->cols) * (b.bottom - b.top);
    if (!bound_ && read_ >= band_area) bound_.emplace(*p.depth_rot, b.top, b.bottom, p.margin, grip_deep_max_);
    if (bound_) {
      const double bound = bound_->upper(static_cast<int>(p.x_left), static_cast<int>(p.x_right));
      if (!table_.admits(bound)) return false;
      if (bound == 0.0) {  // no free depth beside the gap: the prior is 0
        prior_ = 0.0;
        return true;
      }
    }
    const cv::Rect r(b.left, b.top, b.right - b.left, b.bottom - b.top);
    read_ += std::int64_t(r.width) * r.height;
    prior_ = ombry::band_prior((*p.depth_rot)(r), p.margin, grip_deep_max_);
    return table_.admits(prior_);
  }

  void candidate(const search::EdgePairCandidate& c) override {
    auto grip = std::make_shared<ombry::Grip>(ombry::GripCenter{whole(c.center.x), whole(c.center.y)}, c.angle,
                                              c.patch.rgb(), c.patch.depth(), c.margin, grip_w_max_,
                                              grip_deep_max_);
    grip->angle_is_int = integral_angles_;  // an integer angle_step gives integer angles
    const double prior = prior_;  // the pair's, just admitted by wants()
    // show_steps is first read for an admitted candidate (a set without it
    // serves frames that admit none)
    if (!show_steps_) show_steps_ = args_.get_bool("show_steps");
    if (*show_steps_) step_view(*grip, prior);
    table_.offer(prior, std::move(grip));
  }

 private:
  void step_view(const ombry::Grip& grip, double prior) {
    print_line(py_repr(prior));
    const auto pts = grip.getpts();
    std::optional<ombry::ScaleRange> scale;
    const Value v = args_.get("depth_scale_params");
    if (!v.is_none()) {
      const std::vector<double> r = args_.get_list("depth_scale_params");
      if (r.size() != 2) throw std::invalid_argument("depth_scale_params must be (vmin, vmax)");
      scale = ombry::ScaleRange{r[0], r[1]};
    }
    ombry::RGBD view = rgbd_;
    view.set_disp_param(scale, {pts.first[0], pts.first[1], pts.second[0], pts.second[1]});
    view.show();
    display_wait_key_or_exit(0);
  }

  const Params& args_;
  const ombry::RGBD& rgbd_;
  SlotTable& table_;
  std::optional<bool> show_steps_;
  bool integral_angles_;
  bool limits_ = false;
  double grip_w_max_ = 0.0, grip_deep_max_ = 0.0;
  double prior_ = 0.0;
  // the current row band, the samples its pairs have read and its prior bound
  int band_angle_ = -1, band_top_ = 0, band_bottom_ = 0, band_margin_ = 0;
  std::int64_t read_ = 0;
  std::optional<ombry::PriorBound> bound_;
};

}  // namespace

// ---- prior-slot table ------------------------------------------------------------

SlotTable::SlotTable(std::int64_t npose) : npose_(npose) {
  if (npose < 1) throw std::invalid_argument("npose must be at least 1");
}

double SlotTable::lowest() const {
  if (static_cast<std::int64_t>(priors_.size()) < npose_) return 0.0;  // an empty slot
  return heap_.top().prior;
}

std::int64_t SlotTable::offer(double prior, GripPtr grip) {
  if (!admits(prior)) return -1;
  std::int64_t slot;
  const bool full = static_cast<std::int64_t>(priors_.size()) >= npose_;
  if (!full && (heap_.empty() || heap_.top().prior != 0.0)) {
    // no written slot holds 0: the first empty slot is the first with the lowest prior
    slot = static_cast<std::int64_t>(priors_.size());
    priors_.push_back(prior);
    grips_.push_back(std::move(grip));
  } else {
    slot = heap_.top().slot;
    heap_.pop();
    priors_[static_cast<size_t>(slot)] = prior;
    grips_[static_cast<size_t>(slot)] = std::move(grip);
  }
  heap_.push({prior, slot});
  return slot;
}

std::vector<GripPtr> SlotTable::filled() const { return grips_; }

// ---- set-up, search and ranking ------------------------------------------------------

SetUp set_up(const Params& args, const ombry::RGBD& rgbd) {
  SetUp s;
  s.pad = search::turn_pad(rgbd.height(), rgbd.width());
  s.rgbd_pad = rgbd.pad({s.pad.top, s.pad.bottom, s.pad.left, s.pad.right});
  const int grad_rad = static_cast<int>(args.get_int_in("grad_rad", 1, kBig));
  s.pad_mask = search::edge_pad_mask(s.pad, rgbd.height(), rgbd.width(), grad_rad);
  const double mid = (s.pad.diag - 1) / 2.0;
  s.center = {mid, mid};
  const Number step = args.get_number("angle_step");
  s.thetas = search::edge_pair_angles(step.value, step.is_int, "angle_step");
  return s;
}

void search(const Params& args, const SetUp& setup, const ombry::RGBD& rgbd, SlotTable& table) {
  search::EdgePairConfig cfg;
  cfg.grad_rad = static_cast<int>(args.get_int_in("grad_rad", 1, kBig));
  cfg.depth_grad_thresh = args.get_real("depth_grad_thresh");
  // At 0 or below every flat pixel, and every pixel whose gradient the pad
  // mask clears, would be both a left and a right edge.
  if (cfg.depth_grad_thresh <= 0.0) throw std::invalid_argument("depth_grad_thresh must be a positive number");
  cfg.erode_h = static_cast<int>(args.get_int_in("erode_h", 1, kBig));
  cfg.erode_w = 2;
  cfg.empty_angle = search::EmptyAngle::Skip;
  cfg.dy = static_cast<int>(args.get_int_in("dy", 1, kBig));
  cfg.column_reduction = search::ColumnReduction::Sparse;
  cfg.column_value = 2;
  cfg.grip_w_min = args.get_int("grip_w_min");
  cfg.grip_w_max = args.get_int("grip_w_max");
  cfg.plate_heights = {static_cast<int>(args.get_int_in("grip_h", 1, kBig))};
  cfg.margins = {static_cast<int>(args.get_int_in("grip_w_margin", 1, kBig))};
  cfg.hole_rule = false;
  cfg.hole_edges = true;
  cfg.whole_patches = true;
  cfg.make_arrays = false;
  SlotVisitor visitor(args, rgbd, table, setup.thetas.integral);
  const search::SearchFrame frame{double(setup.pad.left), double(setup.pad.top), setup.center};
  search::search_edge_pairs(cfg, setup.rgbd_pad, setup.pad_mask, setup.thetas.values, frame, visitor);
}

std::vector<GripPtr> rank(const std::vector<GripPtr>& grips, const Evaluator& evaluator, int gidx,
                          std::int64_t top_n) {
  return rank(grips, evaluator, [gidx] { return gidx; }, top_n);
}

std::vector<GripPtr> rank(const std::vector<GripPtr>& grips, const Evaluator& evaluator, const Column& column,
                          std::int64_t top_n) {
  std::vector<ombry::RGBD> frames;
  frames.reserve(grips.size());
  for (const auto& g : grips) frames.emplace_back(g->rgb, g->depth_im);
  const cv::Mat probs = evaluator(frames);
  const int gidx = column();
  if (gidx < 0) throw std::invalid_argument("the score column must not be negative");
  if (probs.rows != static_cast<int>(grips.size()) || probs.cols <= gidx || probs.channels() != 1)
    throw std::invalid_argument("the grip evaluator must give one row per frame and a column per class");
  cv::Mat p64;
  probs.convertTo(p64, CV_64F);
  std::vector<size_t> order(grips.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // A probability that is not a number ranks last.
  auto key = [&](size_t i) {
    const double v = p64.at<double>(static_cast<int>(i), gidx);
    return std::isnan(v) ? -std::numeric_limits<double>::infinity() : v;
  };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) > key(b); });
  const size_t n = static_cast<size_t>(std::clamp<std::int64_t>(top_n, 0, static_cast<std::int64_t>(grips.size())));
  std::vector<GripPtr> out;
  for (size_t i = 0; i < n; ++i) {
    grips[order[i]]->set_score(p64.at<double>(static_cast<int>(order[i]), gidx));
    out.push_back(grips[order[i]]);
  }
  return out;
}

// ---- detector ------------------------------------------------------------------------------

GripDetector::GripDetector(ParamsPtr args) : ombry::BasObj(std::move(args)) {
  const std::vector<std::string> classes = params().get_str_list("classes");
  const auto it = std::find(classes.begin(), classes.end(), "grip");
  if (it == classes.end()) throw std::invalid_argument("'grip' is not in list");
  gidx_ = static_cast<int>(it - classes.begin());
}

std::optional<std::vector<GripPtr>> GripDetector::predict(const cv::Mat& depth, const cv::Mat& rgb,
                                                          const Evaluator& evaluator, const Column& column) const {
  const auto t = std::chrono::steady_clock::now();
  const ParamsPtr held = this->args();  // the set of this call, whatever a host assigns meanwhile
  if (!held) throw std::invalid_argument("no parameter set was given");
  const Params& args = *held;
  const ombry::RGBD rgbd(rgb, depth);
  const SetUp setup = set_up(args, rgbd);
  SlotTable table(args.get_int_at_least("npose", 1));
  search(args, setup, rgbd, table);
  print_line("Candidate selection elapsed: " + format_fixed(seconds_since(t), 4) + " s");
  const std::vector<GripPtr> grips = table.filled();
  if (grips.empty()) {
    print_line("No grip candidates found ...");
    return std::nullopt;
  }
  print_line("Number of candidates: " + py_str(static_cast<std::int64_t>(grips.size())));
  const int gidx = gidx_;
  std::vector<GripPtr> ranked = rank(grips, evaluator, column ? column : Column([gidx] { return gidx; }),
                                     args.get_int("top_n"));
  print_line(">>> Detect grip-pose elapsed: " + format_fixed(seconds_since(t), 4) + " s");
  return ranked;
}

}  // namespace zorvex::drovane
