#include "detectors/nimbrel.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/display.h"
#include "core/pyformat.h"
#include "core/sink.h"

namespace zorvex::nimbrel {

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The union of the candidate boxes of one angle in the padded square of
// `side` pixels, for turning only that window.
cv::Rect band_window(int side, double x1, double y1, std::int64_t hh, std::int64_t widest) {
  const int left = velcor::trunc_clamp(x1 - double(widest), side);
  const int right = velcor::trunc_clamp(x1 + double(widest) + 1, side);
  const int top = velcor::trunc_clamp(y1 - double(hh), side);
  const int bottom = velcor::trunc_clamp(y1 + double(hh) + 1, side);
  return {left, top, std::max(0, right - left), std::max(0, bottom - top)};
}

// A number as the host wrote it (7, 0.1).
std::string number_text(const Number& n) {
  return n.is_int ? py_str(static_cast<std::int64_t>(n.value)) : py_repr(n.value);
}

// Refuses a sweep whose candidates would hold more than kMaxCallBytes
// together. Each of the angles x L x L candidates holds its own patch, at
// most the band's 2 * int(grip_h / 2) + 1 rows and its plate span wide, both
// clipped to the padded square's `side` only (so what is refused does not
// hang on the point), `pixel` bytes a pixel; its grip and frame record
// (kCandidateBytes); and its classifier input of `input` bytes while the
// patches are scored.
void check_call_size(const Params& a, std::int64_t grip_h, const std::vector<std::int64_t>& rws, size_t angles,
                     int side, double pixel, double input) {
  const std::int64_t band = 2 * (grip_h / 2) + 1;
  const double count = double(angles) * double(rws.size()) * double(rws.size());
  double bytes = count * (kCandidateBytes + input);
  if (bytes <= kMaxCallBytes) {  // then L is small enough to add the spans up
    double cols = 0.0;
    for (std::int64_t l : rws)  // the patch from -l to r spans l + r + 1 columns
      for (std::int64_t r : rws) cols += double(std::clamp<std::int64_t>(l + r + 1, 0, side));
    bytes += double(angles) * double(std::min<std::int64_t>(band, side)) * cols * pixel;
  }
  if (bytes <= kMaxCallBytes) return;
  throw std::invalid_argument(
      "grip_h " + py_str(grip_h) + " and angle_step " + number_text(a.get_number("angle_step")) +
      " with plate offsets up to grip_w_max " + number_text(a.get_number("grip_w_max")) + " make " +
      format_fixed(count, 0) + " patches holding about " + format_fixed(bytes / 1e9, 2) +
      " GB, more than one call may hold (" + format_fixed(kMaxCallBytes / 1e9, 2) +
      " GB): lower grip_h or grip_w_max, or raise angle_step or grip_w_step");
}

}  // namespace

AngleList point_angles(const Params& args) {
  const Number step = args.get_number("angle_step");
  if (!(step.value > 0.0) || !std::isfinite(step.value))
    throw std::invalid_argument("angle_step must be a positive number");
  if (180.0 / step.value > 3600.0) throw std::invalid_argument("angle_step is too small");
  AngleList out;
  out.integral = step.is_int;
  for (std::int64_t i = 0; double(i) * step.value < 180.0; ++i) out.values.push_back(double(i) * step.value);
  return out;
}

std::vector<std::int64_t> plate_offsets(const Params& args) {
  const double wmin = args.get_real("grip_w_min");
  const double wmax = args.get_real("grip_w_max");
  const std::int64_t s = args.get_int_at_least("grip_w_step", 1);
  if (!std::isfinite(wmin) || !std::isfinite(wmax) || std::fabs(wmin) > 1e9 || std::fabs(wmax) > 1e9)
    throw std::invalid_argument("grip_w_min and grip_w_max must be finite widths");
  const auto r0 = static_cast<std::int64_t>(wmin / 2.0);
  const auto stop = static_cast<std::int64_t>(wmax) + s;
  if (stop > r0 && (stop - r0) / s > 100000) throw std::invalid_argument("grip_w_max gives too many plate offsets");
  return py_range(r0, stop, s, "grip_w_step");
}

PointScores GripScorer::predict_point(const velcor::RGBD& rgbd, double x, double y, const Scoring& scoring) {
  const Params& a = *args();
  const auto t0 = std::chrono::steady_clock::now();
  // The frame stands in its odd square (zeros around it) for the turns; only
  // the windows the candidates reach are made, never the whole square.
  const DiagPad p = rgbd.get_diag_pad_params();
  const int side = p.diag;
  const cv::Point at(p.left, p.top);
  const auto cl = [side](double v) { return velcor::trunc_clamp(v, side); };
  const double mid = (side - 1) / 2.0;
  const PointXY center{mid, mid};
  const double x0 = x + p.left, y0 = y + p.top;
  const AngleList angles = point_angles(a);
  const std::vector<std::int64_t> rws = plate_offsets(a);
  const std::int64_t grip_h = a.get_int_at_least("grip_h", 1);
  const std::int64_t hh = grip_h / 2;
  const std::int64_t L = static_cast<std::int64_t>(rws.size());
  // An empty frame has no pixel to grip: no candidate (only the pad's fill
  // would be cut otherwise).
  const bool empty_frame = rgbd.width() == 0 || rgbd.height() == 0;
  if (!empty_frame) {
    const double pixel = (rgbd.has_rgb() ? double(rgbd.rgb().elemSize()) : 0.0) +
                         (rgbd.has_depth() ? double(rgbd.depth().elemSize()) : 0.0);
    const auto& in = spec().input_shape;
    check_call_size(a, grip_h, rws, angles.values.size(), side, pixel, double(in[0]) * in[1] * in[2]);
  }
  const bool show_steps = a.get_bool("show_steps");
  // Showing the steps draws the whole turned square.
  const velcor::RGBD pad = show_steps ? rgbd.pad(p.left, p.top, p.right, p.bottom) : velcor::RGBD();

  PointScores out;
  std::vector<velcor::RGBD> rgbds;
  for (double angle : empty_frame ? std::vector<double>{} : angles.values) {
    const PointXY q = rotateXY(x0, y0, -angle, center);
    const std::int64_t widest = L ? std::max(std::abs(rws.front()), std::abs(rws.back())) : 0;
    // The patches of this angle come from one turned window of the padded frame.
    const cv::Rect win = band_window(side, q.x, q.y, hh, widest);
    if (win.empty()) continue;  // every patch of this angle would be empty
    cv::Mat rgb_w, depth_w;
    if (rgbd.has_rgb()) rotate_placed_window(rgbd.rgb(), at, {side, side}, angle, win, rgb_w);
    if (rgbd.has_depth()) rotate_placed_window(rgbd.depth(), at, {side, side}, angle, win, depth_w);
    const velcor::RGBD window(rgb_w, depth_w, rgbd.depth_min(), rgbd.depth_max());
    velcor::RGBD whole;
    if (show_steps) whole = pad.rotate(angle);
    for (std::int64_t j = 0; j < L; ++j) {
      const std::int64_t lw = -rws[static_cast<size_t>(j)];
      for (std::int64_t rw : rws) {
        const int left = cl(q.x + double(lw)), top = cl(q.y - double(hh));
        const int right = cl(q.x + double(rw) + 1), bottom = cl(q.y + double(hh) + 1);
        if (right <= left || bottom <= top) continue;  // nothing left of the patch
        velcor::RGBD crop = window.crop(left - win.x, top - win.y, right - win.x, bottom - win.y);
        const PointXY c = rotateXY(0.5 * left + 0.5 * right, 0.5 * top + 0.5 * bottom, angle, center);
        GripArgs g;
        g.im_center = PointN{Num::integer(static_cast<std::int64_t>(c.x - p.left)),
                             Num::integer(static_cast<std::int64_t>(c.y - p.top))};
        g.angle = angles.integral ? Num::integer(static_cast<std::int64_t>(angle)) : Num::real(angle);
        if (crop.has_depth()) g.depth = Image(crop.depth());
        if (crop.has_rgb()) g.rgb = Image(crop.rgb());
        auto grip = std::make_shared<Grip>(std::move(g));
        if (show_steps) {
          whole.show("rgbd_rot", {{double(left), q.y, double(right), q.y}});
          crop.show("rgbd_crop");
          const cv::Mat s = scoring.one ? scoring.one(crop) : predict_rgbd(crop);
          cv::Mat s64;
          s.convertTo(s64, CV_64F);
          const PlatePoints& pts = *grip->pts;
          rgbd.show("rgbd", {{pts.p1.x.v, pts.p1.y.v, pts.p2.x.v, pts.p2.y.v}},
                    {s64.empty() ? 0.0 : s64.at<double>(0, 0)});
          display_wait_key_or_exit(0);
        }
        rgbds.push_back(std::move(crop));
        out.grips.push_back(std::move(grip));
      }
    }
  }
  print_line("Candidate selection elapsed: " + format_fixed(seconds_since(t0), 3) + " s ...");
  const auto t1 = std::chrono::steady_clock::now();
  out.probs = scoring.all ? scoring.all(rgbds) : predict_rgbds(rgbds);
  print_line("Calculate probs of " + std::to_string(rgbds.size()) + " candidate elapsed: " +
             format_fixed(seconds_since(t1), 3) + " s ...");
  return out;
}

GripScorer::Window GripScorer::point_window(const velcor::RGBD& rgbd, double x, double y) const {
  const double wmax = args()->get_real("grip_w_max");
  if (!std::isfinite(wmax) || std::fabs(wmax) > 1e9)
    throw std::invalid_argument("grip_w_max must be a finite width");
  const auto w = static_cast<std::int64_t>(1.5 * wmax);
  const int left = rgbd.cx(x - double(w)), top = rgbd.cy(y - double(w));
  const int right = rgbd.cx(x + double(w) + 1), bottom = rgbd.cy(y + double(w) + 1);
  return {rgbd.crop(left, top, right, bottom), left, top};
}

PointScores GripScorer::predict_point_crop(const velcor::RGBD& rgbd, double x, double y,
                                           const Scoring& scoring) {
  const Window win = point_window(rgbd, x, y);
  PointScores out = predict_point(win.frame, x - win.left, y - win.top, scoring);
  for (auto& g : out.grips) g->shift(Num::integer(win.left), Num::integer(win.top));
  return out;
}

}  // namespace zorvex::nimbrel
