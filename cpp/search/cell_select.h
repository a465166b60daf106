#pragma once
// Keeping the best candidates of every cell of a partitions = (Px, Py) grid
// laid over the candidate centres (ArrayUtils::meshgrid_locs), as the
// detectors that score a whole frame of candidates do.
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/params.h"
#include "platform/velcor/array_utils.h"

namespace zorvex::search {

// `partitions`: exactly two whole numbers of at least 1 within the int range
// (Px cells along x, Py along y); ValueError naming the key otherwise. Any
// such grid is cheap: only the cells that hold candidates are visited.
inline std::pair<int, int> read_partitions(const Params& args) {
  constexpr double kMax = std::numeric_limits<int>::max();
  const std::vector<double> parts = args.get_list("partitions");
  if (parts.size() != 2 || parts[0] != std::floor(parts[0]) || parts[1] != std::floor(parts[1]) ||
      !(parts[0] >= 1) || !(parts[1] >= 1) || parts[0] > kMax || parts[1] > kMax)
    throw std::invalid_argument("partitions must be two whole numbers in [1, 2147483647]");
  return {static_cast<int>(parts[0]), static_cast<int>(parts[1])};
}

// For every cell, column xp outer and row yp inner, that holds candidates:
// `pick(inds)` gets the cell's candidate indices in ascending order and
// returns positions within that list; they are mapped back to candidate
// indices and listed in the order given. A candidate whose cell lies outside
// the grid falls into no cell. The candidates are bucketed by cell, so the
// cost follows the candidates, not the size of the grid.
template <class Pick>
std::vector<std::int64_t> select_per_cell(const velcor::CellIndices& cells, int px, int py, Pick pick) {
  std::map<std::pair<int, int>, std::vector<std::int64_t>> by_cell;  // ordered (xp, yp)
  for (size_t k = 0; k < cells.cols.size() && k < cells.rows.size(); ++k) {
    const int c = cells.cols[k], r = cells.rows[k];
    if (c < 0 || c >= px || r < 0 || r >= py) continue;
    by_cell[{c, r}].push_back(static_cast<std::int64_t>(k));
  }
  std::vector<std::int64_t> out;
  for (const auto& [cell, inds] : by_cell)
    for (std::int64_t pos : pick(inds)) out.push_back(inds.at(static_cast<size_t>(pos)));
  return out;
}

}  // namespace zorvex::search
