/*
 * Turns one RGB-D frame into a scored, cell-wise selected grip set. find_grip_pose_from_edges
 * first settles the column of "grip" in the classifier output, then takes candidates from the
 * hollerin edge-pair proposal. It scores every candidate patch in one predict_arrays call and
 * keeps the best of each partition cell through search::select_per_cell. gidx_ carries the
 * looked-up column from one call to the next. transform_, set by load_params, is the input
 * transform handed to predict_arrays. The drawing helpers map the best colour to the high colour
 * once, then draw one line per grip.
 */
#include "detectors/brannock.h"

#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "core/sink.h"
#include "detectors/hollerin.h"
#include "platform/velcor/timer.h"
#include "search/cell_select.h"

namespace zorvex::brannock {

std::vector<std::int64_t> select_per_cell(const Grips& scored, const velcor::CellIndices& cells,
                                          int px, int py, std::int64_t top_n) {
  // The callback gets the candidates of one cell, makes them a subset with get_part and ranks it
  // with top_n_inds. search::select_per_cell walks the cells and joins what each call returns.
  return search::select_per_cell(cells, px, py, [&](const std::vector<std::int64_t>& inds) {
    return scored.get_part(inds)->top_n_inds(top_n);
  });
}

void draw_grip_lines(cv::Mat& image, const std::vector<GripLine>& lines, int thickness,
                     bool best_as_high) {
  // lround rounds halves away from zero, so a plate point at x = 2.5 lands on pixel 3 and one at
  // 2.4 on pixel 2.
  auto pixel = [](const PointN& p) {
    return cv::Point(static_cast<int>(std::lround(p.x.v)), static_cast<int>(std::lround(p.y.v)));
  };
  for (const GripLine& l : lines) {
    // With best_as_high, only an exact (255, 0, 0) becomes (0, 255, 0). Every other colour, and
    // every colour with the flag off, is drawn unchanged.
    const Color c = best_as_high && l.color == kBestColor ? kHighColor : l.color;
    cv::line(image, pixel(l.pts.p1), pixel(l.pts.p2), cv::Scalar(c[0], c[1], c[2]), thickness);
  }
}

void GripDetector::load_params(ParamsPtr args) {
  BasCifarClassfier::load_params(std::move(args));
  // This runs after the base call, so the transform is built from the parameter set just loaded.
  transform_ = default_transform();  // ToTensor, then Normalize(db_mean, db_std) of the new set
}

GripsPtr GripDetector::find_grip_pose_from_edges(const velcor::RGBD& rgbd,
                                                 std::optional<int> grip_column) {
  const ParamsPtr& ap = args();
  const Params& a = *ap;
  velcor::Timer timer;
  // The class list is read only when the caller gives no column. The first entry equal to "grip"
  // wins.
  if (!grip_column) {
    const std::vector<std::string> classes = a.get_str_list("classes");
    for (size_t i = 0; i < classes.size() && !grip_column; ++i)
      if (classes[i] == "grip") grip_column = static_cast<int>(i);
    if (!grip_column) throw std::invalid_argument("'grip' is not in list");
  }
  gidx_ = *grip_column;  // a failed lookup leaves the last column as it was

  auto found = hollerin::find_grip_candidates_from_edges(rgbd, a, a.get_bool("use_ray"));
  // With no candidates the call returns before any scoring, so neither the stage timer summary nor
  // any further lines are printed.
  if (!found) {
    print_line("Grip pairing found no grip ...");
    return nullptr;
  }
  std::vector<GripPtr>& grips = *found;
  print_line("Found " + std::to_string(grips.size()) + " grip candidates ...");
  std::vector<cv::Mat> arrays;
  std::vector<cv::Point2d> centers;
  // A candidate without arrays adds no patch but still adds a centre. The row check below
  // therefore passes only when the patches and the candidates match one to one in total.
  for (const auto& g : grips) {
    if (g->arrays)
      for (const Image& im : *g->arrays) arrays.push_back(im.mat);
    centers.emplace_back(g->im_center->x.v, g->im_center->y.v);
  }
  timer.pin_time("Find_candidates");

  const cv::Mat probs = predict_arrays(arrays, nullptr, transform_);
  // Each row must belong to the candidate at the same position, because scores[i] is taken from
  // row i.
  if (probs.rows != static_cast<int>(grips.size()))
    throw std::invalid_argument("predict_arrays gave a " + std::to_string(probs.rows) + " x " +
                                std::to_string(probs.cols) + " result for " +
                                std::to_string(grips.size()) + " patches");
  if (probs.cols <= gidx_)  // the grip column is not there (IndexError, as the host's indexing)
    throw std::out_of_range("index " + std::to_string(gidx_) + " is out of bounds for axis 1 with size " +
                            std::to_string(probs.cols));
  cv::Mat p64;
  // The probabilities are converted to CV_64F so that at<double> reads them, whatever float type
  // the classifier returned.
  probs.convertTo(p64, CV_64F);
  std::vector<double> scores(grips.size());
  for (int i = 0; i < p64.rows; ++i) scores[static_cast<size_t>(i)] = p64.at<double>(i, gidx_);
  timer.pin_time("Scoring");

  const auto [px, py] = search::read_partitions(a);
  // get_int_at_least refuses a top_n below 1, so every cell that holds candidates keeps at least
  // one.
  const std::int64_t top_n = a.get_int_at_least("top_n", 1);
  const Number thresh_n = a.get_number("grip_det_thresh");
  const double thresh = thresh_n.value;
  const velcor::CellIndices cells = velcor::ArrayUtils().meshgrid_locs(centers, px, py);
  // This scored set serves only the ranking. The returned set is built again below from the kept
  // positions alone.
  const auto scored = Grips::with_scores(grips, scores, thresh);
  const std::vector<std::int64_t> keep = select_per_cell(*scored, cells, px, py, top_n);
  // The kept subset as a new set: its scores a new list (as a subset's are),
  // its threshold the detection threshold as given.
  std::vector<GripPtr> kept;
  std::vector<Num> kept_scores;
  for (std::int64_t i : keep) {
    kept.push_back(grips[static_cast<size_t>(i)]);
    kept_scores.push_back(Num::real(scores[static_cast<size_t>(i)]));
  }
  // A threshold written as an integer stays an integer, so grip_det_thresh = 1 gives high score 1
  // and not 1.0. A fractional value passes through as a real.
  GripsPtr out = std::make_shared<Grips>(
      std::move(kept), SeqForm::List, ScoreSeq::list(std::move(kept_scores)), std::nullopt,
      thresh_n.is_int ? Num::integer(thresh_n.as_int()) : Num::real(thresh));
  timer.pin_time("Select_best");
  print_line(timer.pin_times_str());
  return out;
}

cv::Mat GripDetector::show_grips(const velcor::RGBD& rgbd, const Grips* grips,
                                 const std::string& disp_mode) const {
  cv::Mat im = rgbd.disp(disp_mode);
  if (!grips) return im;
  const auto& colors = grips->colors();
  std::vector<GripLine> lines;
  const size_t n = std::min(grips->grips().size(), colors ? colors->size() : 0);
  // A grip without plate points is skipped. Its colour slot is still used, so colours stay paired
  // with grips by position.
  for (size_t i = 0; i < n; ++i)
    if (grips->grips()[i]->pts)
      lines.push_back({*grips->grips()[i]->pts,
                       (*colors)[i] == kBestColor ? kHighColor : (*colors)[i]});
  draw_lines(im, lines);
  return im;
}

void GripDetector::draw_lines(cv::Mat& image, const std::vector<GripLine>& lines) const {
  // The early return keeps line_thick from being read when there is nothing to draw.
  if (lines.empty()) return;
  draw_grip_lines(image, lines, args()->get_line_thickness("line_thick"), false);
}

}  // namespace zorvex::brannock
