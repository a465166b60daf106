/*
 * Turns full-frame instance masks into grips, chooses one and draws the result. find_grip_loc
 * checks one mask, applies the size gate, closes and pads the object, sweeps the angles for up to
 * npose gaps and maps them back to whole pixels of the mask. find_grip_pose_candidates runs that
 * search, or a given one, on each mask, gathering the grips and OR-ing a 0/1 foreground of the
 * masks that gave any. select_pose ranks the grips by distance to the frame centre and by plate
 * contact. find_grip_pose chains detection, candidates, tinting, selection and drawing, each stage
 * replaceable through FrameStages, and get_model must run first unless a detect stage is given.
 */
#include "detectors/sirbane.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "core/geometry.h"
#include "core/sink.h"
#include "platform/velcor/timer.h"
#include "search/pose_choice.h"

namespace zorvex::sirbane {

using search::Lazy;
using search::Point;
using search::PointD;

namespace {

using Int = std::int64_t;

// A whole number of at least `min` and at most kSpan, kept as given.
Value whole_key(const Params& args, const char* key, Int min, Int* out) {
  // The value is read once and checked through a one-entry set, so the range test and its error
  // name the key as the set's own reads do; the raw value is returned so the pose keeps grip_h in
  // the form it was given.
  const Value v = args.get(key);
  MapParams p{{key, v}};
  *out = p.get_int_in(key, min, kSpan);
  return v;
}

// static_cast truncates toward zero: (3.7, -0.5) becomes (3, 0).
Point whole_point(const PointD& p) { return {static_cast<int>(p.row), static_cast<int>(p.col)}; }

}  // namespace

// ---- the search of one mask --------------------------------------------------------

std::optional<std::vector<Candidate>> find_grip_loc(const Params& args, const cv::Mat& in_mask) {
  // An empty mask holds no object: it meets the size gate like any other.
  if (!in_mask.empty() && (in_mask.dims != 2 || in_mask.type() != CV_8UC1))
    throw std::invalid_argument("in_mask must be a 2-D 8-bit mask");
  // Size gate on the pixels above 0, before the closing.
  const Int n = search::count_region_pixels(in_mask, search::PixelTest::NonZero);
  // The gate runs before the empty test, so an empty mask counts 0 pixels and meets the
  // min_size/max_size reads and refusals like any other.
  if (search::outside_size_range(n, Lazy<Int>::read([&args] { return args.get_int("min_size"); }),
                                 Lazy<Int>::read([&args] { return args.get_int("max_size"); })))
    return std::nullopt;
  // Only an empty mask that passed the gate gets here, and it holds no gap.
  if (in_mask.empty()) return std::nullopt;

  // The object as 0/255 (the outline is found on those two values).
  cv::Mat fg;
  // CMP_GT writes 255 where a pixel is above 0, so a 0/1 mask and a 0/255 mask close to the same
  // object.
  cv::compare(in_mask, 0, fg, cv::CMP_GT);
  // A kernel wider than twice the mask closes it to the same all-ones square
  // as any wider one.
  const Int close_size = std::min<Int>(args.get_int_at_least("close_size", 1),
                                       2 * Int(std::max(fg.rows, fg.cols)) + 2);
  const search::PaddedRegion region = search::prepare_region(fg, static_cast<int>(close_size), nullptr);

  search::SweepSettings s;
  s.thetas = Lazy<AngleList>::read([&args] {
    const Number step = args.get_number("angle_step");
    // A step of 0.05 gives ceil(180.05 / 0.05) = 3601 angles and passes; 0.04 gives 4501 and is
    // refused. A step that is not positive or not finite skips this test and goes on to
    // arange_angles.
    if (step.value > 0 && std::isfinite(step.value) && std::ceil((180.0 + step.value) / step.value) > kMaxAngles)
      throw std::invalid_argument("angle_step must give at most " + std::to_string(kMaxAngles) +
                                  " angles (a step of at least 0.05 degrees)");
    return arange_angles(step.value, step.is_int, "angle_step");
  });
  s.npose = Lazy<Int>::read([&args] {
    const Int v = args.get_int_at_least("npose", 1);
    // Caps the slot count so a huge npose cannot make the sweep allocate without bound.
    if (v > kMaxPose)
      throw std::invalid_argument("npose must be at most " + std::to_string(kMaxPose));
    return v;
  });
  Int grip_h = 0;
  Value grip_h_value;
  // Read in the search's own order: the angles, the slots, the plate height.
  s.thetas();
  s.npose();
  grip_h_value = whole_key(args, "grip_h", 1, &grip_h);
  // A plate window taller than twice the square spans every row of it
  // wherever it stands, as any taller one does.
  const Int window = std::min<Int>(grip_h, 2 * Int(region.pad.diag) + 2);
  s.grip_h = Lazy<Int>::fixed(window);
  s.dy = Lazy<Int>::read([&args] { return args.get_int_at_least("dy", 1); });
  s.grip_w_min = Lazy<double>::read([&args] { return args.get_real("grip_w_min"); });
  s.grip_w_max = Lazy<double>::read([&args] { return args.get_real("grip_w_max"); });
  s.center_prior = Lazy<bool>::read([&args] { return args.get_bool("center_prior"); });
  s.grip_d_sigma = Lazy<double>::read([&args] { return args.get_real("grip_d_sigma"); });
  // The margin may be negative, but only down to -kSpan.
  s.grip_w_margin = Lazy<Int>::read([&args] { return args.get_int_in("grip_w_margin", -kSpan, kSpan); });

  s.object_window = true;  // the same gaps, found in the part of each turn the object reaches
  const std::vector<search::Slot> slots = search::sweep(region, s, nullptr);
  // The mapping gets the plate height as configured, not the capped window.
  const auto mapped = search::map_grips(region, slots, Lazy<Int>::fixed(grip_h), {});
  // No gap gives nothing, the same result as the size gate.
  if (mapped.empty()) return std::nullopt;

  std::vector<Candidate> out;
  out.reserve(mapped.size());
  for (const search::MappedGrip& g : mapped) {
    Candidate c;
    const Point centre = whole_point(g.center);
    // x_c takes the column and y_c the row; angle_is_int follows whether the angle list was
    // integral.
    c.pose = {centre.col, centre.row, g.width, grip_h_value, g.theta, s.thetas().integral};
    for (int k = 0; k < 4; ++k) c.rect[k] = whole_point(g.rect[k]);
    for (int k = 0; k < 2; ++k) c.plates[k] = whole_point(g.plates[k]);
    out.push_back(c);
  }
  return out;
}

// ---- candidates over all masks ---------------------------------------------------------

Candidates find_grip_pose_candidates(const Params& args, const std::vector<cv::Mat>& masks,
                                     const LocFn& loc) {
  Candidates out;
  bool any = false;  // a mask has given candidates (the foreground exists)
  cv::Size size;     // of the first mask that is not empty: every other one has it too
  for (const cv::Mat& mask : masks) {
    if (!mask.empty() && (mask.dims != 2 || mask.type() != CV_8UC1))
      throw std::invalid_argument("an instance mask must be a 2-D 8-bit array");
    if (!mask.empty()) {
      if (size.empty()) size = mask.size();
      else if (mask.size() != size) throw std::invalid_argument("the instance masks must all have one size");
    }
    cv::Mat in_mask;
    if (!mask.empty()) cv::compare(mask, 0, in_mask, cv::CMP_GT);  // 255 times the 0/1 mask
    // The search gets the 255 form of the mask; an empty mask is handed on empty.
    const auto found = loc ? loc(in_mask) : find_grip_loc(args, in_mask);
    if (!found) continue;
    if (any && mask.size() != out.fg_mask.size())  // an empty mask among others
      throw std::invalid_argument("the instance masks must all have one size");
    out.grips.insert(out.grips.end(), found->begin(), found->end());
    // & 1 turns 255 into 1; an empty mask adds an all-zero mask of its own size.
    cv::Mat one = in_mask.empty() ? cv::Mat(mask.size(), CV_8U, cv::Scalar(0)) : in_mask & 1;
    // The first contributing mask becomes the foreground buffer; later ones are OR-ed into it.
    if (!any) out.fg_mask = one;
    else out.fg_mask |= one;
    any = true;
  }
  return out;
}

// ---- selection -------------------------------------------------------------------------

Selection select_pose(const Params& args, const std::vector<PoseRef>& poses, const cv::Mat& fg_mask) {
  if (!fg_mask.empty() && (fg_mask.dims != 2 || fg_mask.channels() != 1))
    throw std::invalid_argument("fg_mask must be a 2-D array");
  if (poses.empty()) throw std::invalid_argument("select_pose needs at least one candidate");
  // The reference point: the middle of the frame (whole-number halves).
  const PointD centre{double(fg_mask.rows / 2), double(fg_mask.cols / 2)};
  const Int nb_radius = args.get_int("nb_radius");
  std::vector<std::array<double, 2>> centers;
  std::vector<std::vector<PointD>> plates;
  for (const PoseRef& p : poses) {
    centers.push_back({p.x_c, p.y_c});
    plates.push_back({p.plates[0], p.plates[1]});
  }
  // The score, contact removal and ordering are all done in the shared ranking; this function only
  // adapts its input and output.
  const search::Ranking r = search::rank_by_centre_and_contact(centers, plates, fg_mask, centre, nb_radius);
  Selection sel;
  sel.probs = r.scores;
  sel.removes.assign(r.removes.begin(), r.removes.end());
  sel.order.assign(r.order.begin(), r.order.end());
  // poses was checked non-empty above, so the order has a first entry.
  sel.best = sel.order[0];
  const Int top_n = args.get_int("top_n");
  const Int n = static_cast<Int>(poses.size());
  // The first top_n entries (a negative count leaves that many off the end).
  const Int keep = top_n >= 0 ? std::min<Int>(top_n, n) : std::max<Int>(0, n + top_n);
  sel.top_n.assign(sel.order.begin(), sel.order.begin() + keep);
  return sel;
}

// ---- drawing -------------------------------------------------------------------------------

void tint_foreground(cv::Mat& out, const cv::Mat& fg_mask) {
  CV_Assert(out.type() == CV_8UC3);
  if (fg_mask.empty()) return;
  if (fg_mask.size() != out.size())
    throw std::invalid_argument("the instance masks must have the size of the frame");
  cv::Mat on;
  cv::compare(fg_mask, 0, on, cv::CMP_GT);
  // With a 0.7 factor and at most 75 added, the largest value is 0.7 * 255 + 75 = 253.5, so the
  // cast never wraps; green 200 becomes 215 and blue 200 becomes 140.
  const double add[3] = {0.0, 75.0, 0.0};
  for (int r = 0; r < out.rows; ++r) {
    const uint8_t* m = on.ptr<uint8_t>(r);
    cv::Vec3b* p = out.ptr<cv::Vec3b>(r);
    for (int c = 0; c < out.cols; ++c) {
      if (!m[c]) continue;
      for (int k = 0; k < 3; ++k) p[c][k] = static_cast<uint8_t>(0.7 * p[c][k] + add[k]);
    }
  }
}

void draw_candidates(cv::Mat& out, const std::vector<Candidate>& grips, const Selection& sel,
                     int line_thick) {
  // best is tested before removes, so a chosen grip whose plates touch foreground is still drawn
  // in the best colour.
  for (size_t i = 0; i < grips.size(); ++i) {
    const int idx = static_cast<int>(i);
    cv::Scalar color = kOtherColor;
    if (idx == sel.best) color = kBestColor;
    else if (std::find(sel.removes.begin(), sel.removes.end(), idx) != sel.removes.end())
      color = kRemovedColor;
    const auto& r = grips[i].rect;
    for (int k = 0; k < 4; ++k) {
      // (k + 1) % 4 joins the last corner back to the first; the (row, column) points are swapped
      // into cv::Point(x, y).
      const Point a = r[k], b = r[(k + 1) % 4];
      cv::line(out, cv::Point(a.col, a.row), cv::Point(b.col, b.row), color, line_thick);
    }
  }
}

// ---- the detector ----------------------------------------------------------------------------

void GripMaskRCNNModel::get_model() {
  const Params& args = params();
  auto model = std::make_shared<daskel::MaskRCNNDetector>();
  model->load_model(daskel::SegmenterSettings{}, args.get_str("config_file"),
                    args.get_str("checkpoint_file"));
  // model_ is replaced only after load_model returns, so a load that throws leaves the earlier
  // detector in place.
  model_ = model;
}

cv::Mat GripMaskRCNNModel::find_grip_pose(const velcor::RGBD& rgbd, const std::string& disp_mode,
                                          const FrameStages& stages) const {
  const Params& args = params();
  velcor::Timer timer;
  std::vector<cv::Mat> masks;
  if (stages.detect) {
    masks = stages.detect(rgbd.rgb());
  } else {
    // The model is required only when no detect stage is given.
    if (!model_) throw std::invalid_argument("get_model() must run before find_grip_pose()");
    const daskel::Detections dets = model_->detect(rgbd.rgb(), cv::Mat());
    for (size_t i = 0; i < dets.instances.size(); ++i) masks.push_back(dets.full_mask(i, 1));
  }
  timer.pin_time("detect");
  const Candidates rets = stages.candidates ? stages.candidates(masks) : find_grip_pose_candidates(masks);
  timer.pin_time("get_pose");
  cv::Mat out = stages.display ? stages.display(disp_mode) : rgbd.disp(disp_mode);
  if (out.type() != CV_8UC3) throw std::invalid_argument("the display image must be 8-bit with 3 channels");
  // Tinting comes before the empty check, so a frame without grips still shows its objects.
  tint_foreground(out, rets.fg_mask);
  if (rets.grips.empty()) return out;
  Selection sel;
  if (stages.select) {
    sel = stages.select(rets, rgbd.depth());
  } else {
    std::vector<PoseRef> refs;
    refs.reserve(rets.grips.size());
    // The integer centres and plate points are widened to the real-valued form select_pose takes.
    for (const Candidate& c : rets.grips)
      refs.push_back({double(c.pose.x_c), double(c.pose.y_c),
                      {PointD{double(c.plates[0].row), double(c.plates[0].col)},
                       PointD{double(c.plates[1].row), double(c.plates[1].col)}}});
    sel = select_pose(args, refs, rets.fg_mask);
  }
  timer.pin_time("select_pose");
  const int thick = args.get_line_thickness("line_thick");
  draw_candidates(out, rets.grips, sel, thick);
  // The stage times are printed only for frames that reached selection.
  print_line(timer.pin_times_str());
  return out;
}

void check_method(std::int64_t method_ind) {
  if (method_ind != 0)
    throw std::invalid_argument("method_ind " + std::to_string(method_ind) +
                                " is not a method of this detector (only 0)");
}

cv::Mat paste_workspace(const velcor::RGBD& rgbd, const cv::Mat& ret, const std::string& disp_mode) {
  return paste_workspace(rgbd.workspace().bbox(), rgbd.disp(disp_mode), ret);
}

cv::Mat paste_workspace(const velcor::Box& b, cv::Mat out, const cv::Mat& ret) {
  // Each edge is clamped to the frame, and right and bottom to at least left and top: left -10 and
  // right 700 on a 640-wide frame give columns 0 to 640, and the width is never negative.
  const int left = std::clamp(b.left, 0, out.cols), right = std::clamp(b.right, left, out.cols);
  const int top = std::clamp(b.top, 0, out.rows), bottom = std::clamp(b.bottom, top, out.rows);
  const cv::Rect box(left, top, right - left, bottom - top);
  // A box with nothing of the frame in it takes nothing: any empty drawing fits.
  if (box.empty() && ret.empty()) return out;
  if (ret.rows != box.height || ret.cols != box.width || ret.type() != out.type())
    throw std::invalid_argument("the workspace drawing must be " + std::to_string(box.height) + " x " +
                                std::to_string(box.width) + " x 3 8-bit, the workspace box in the frame");
  // The drawing must match the clamped box exactly; it is copied into that region of the display.
  ret.copyTo(out(box));
  return out;
}

cv::Mat GripMaskRCNNGUiObj::gui_process_single(const velcor::RGBD& rgbd, int method_ind,
                                               const std::string&, const std::string& disp_mode) {
  check_method(method_ind);
  // The detector runs on the workspace cut, and the result is pasted back into the whole frame's
  // display.
  const cv::Mat ret = find_grip_pose(rgbd.crop(), disp_mode);
  return paste_workspace(rgbd, ret, disp_mode);
}

}  // namespace zorvex::sirbane
