#pragma once
// Keeping the best candidates of every cell of a partitions = (Px, Py) grid
// laid over the candidate centres (ArrayUtils::meshgrid_locs), as the
// detectors that score a whole frame of candidates do.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/params.h"
#include "platform/velcor/array_utils.h"

namespace zorvex::search {

// `partitions`: exactly two whole numbers in [1, 10000] (Px cells along x,
// Py along y); ValueError naming the key otherwise.
inline std::pair<int, int> read_partitions(const Params& args) {
  const std::vector<double> parts = args.get_list("partitions");
  if (parts.size() != 2 || parts[0] != std::floor(parts[0]) || parts[1] != std::floor(parts[1]) ||
      parts[0] < 1 || parts[1] < 1 || parts[0] > 10000 || parts[1] > 10000)
    throw std::invalid_argument("partitions must be two whole numbers in [1, 10000]");
  return {static_cast<int>(parts[0]), static_cast<int>(parts[1])};
}

// For every cell, column xp outer and row yp inner, that holds candidates:
// `pick(inds)` gets the cell's candidate indices in ascending order and
// returns positions within that list; they are mapped back to candidate
// indices and listed in the order given. A candidate whose cell lies outside
// the grid falls into no cell.
template <class Pick>
std::vector<std::int64_t> select_per_cell(const velcor::CellIndices& cells, int px, int py, Pick pick) {
  // (cell, candidate) pairs sorted by cell, column outer and row inner: only
  // the cells that hold candidates cost anything, however fine the grid.
  std::vector<std::pair<std::int64_t, std::int64_t>> keyed;
  for (size_t k = 0; k < cells.cols.size() && k < cells.rows.size(); ++k) {
    const int c = cells.cols[k], r = cells.rows[k];
    if (c < 0 || c >= px || r < 0 || r >= py) continue;
    keyed.emplace_back(std::int64_t(c) * py + r, static_cast<std::int64_t>(k));
  }
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::int64_t> out, inds;
  for (size_t i = 0; i < keyed.size();) {
    inds.clear();
    size_t j = i;
    for (; j < keyed.size() && keyed[j].first == keyed[i].first; ++j) inds.push_back(keyed[j].second);
    for (std::int64_t pos : pick(inds)) out.push_back(inds.at(static_cast<size_t>(pos)));
    i = j;
  }
  return out;
}

}  // namespace zorvex::search
