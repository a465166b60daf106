#pragma once
// Choosing one grip among candidates: each scores 1 / (1 + d), d the distance
// of its centre from a reference point, cut to a thousandth when one of its
// plate points stands next to an object (a non-zero pixel of the foreground
// in the square of half side `radius` around it; only pixels inside the
// foreground image count, and a plate point that is no whole pixel probes
// none). The candidates are ranked by descending score, the later candidate
// first among equal scores. The instance-mask detector and the selecting and
// cropping multi-pose detectors choose this way; they differ in the
// reference point and in the settings they accept.
#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>

#include "search/region_search.h"

namespace zorvex::search {

struct Ranking {
  std::vector<double> scores;         // by candidate index
  std::vector<std::int64_t> removes;  // candidates whose plates touch foreground, ascending
  std::vector<std::int64_t> order;    // best first; a score that is no number last
};

// `centers`: (x, y) = (column, row) per candidate; `plates`: its plate points
// (row, column); `fg_mask`: one channel of any type, non-zero on objects;
// `reference`: (row, column). A negative radius probes nothing.
// std::invalid_argument when `plates` is not one list per candidate.
Ranking rank_by_centre_and_contact(const std::vector<std::array<double, 2>>& centers,
                                   const std::vector<std::vector<PointD>>& plates,
                                   const cv::Mat& fg_mask, PointD reference, std::int64_t radius);

}  // namespace zorvex::search
