/*
 * Measures a suction candidate from its depth crop and scores it by hand. The constructor that
 * takes fields calls infer(), which reads the crop's size and its centre sample. Both eval() forms
 * multiply the absolute classifier score by a depth factor, an edge factor, a workspace-centre
 * weight and, for the current form only, a mask-centre weight, all through score_terms. Every
 * parameter used as a divisor is read through nonzero_divisor, so a zero limit raises before any
 * division. norm_vector and loc exist only on the current form and read the same crop and centre.
 */
#include "pose/suction.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "platform/velcor/array_utils.h"

namespace zorvex {

namespace {
// Reads a real parameter that is about to divide; a zero raises invalid_argument naming the key
// instead of producing an infinite factor.
double nonzero_divisor(const Params& args, const char* key) {
  const double v = args.get_real(key);
  if (v == 0.0) throw std::invalid_argument(std::string(key) + " must not be 0");
  return v;
}
}  // namespace

void SuctionBase::infer() {
  // Without a depth crop, the suction_depth passed in is kept, and height, width and z stay
  // unmeasured.
  if (depth.is_none()) return;
  const cv::Mat& d = depth.mat;
  // A crop without samples has no centre pixel to read.
  if (d.empty()) throw std::out_of_range("index 0 is out of bounds: the depth crop holds no samples");
  if (d.dims != 2 || d.channels() != 1) throw TypeError("the depth crop must be a single-channel 2-D array");
  height = d.rows;
  width = d.cols;
  // The centre sample replaces any suction_depth passed in; a crop of 5 rows and 4 columns is read
  // at row 2, column 2.
  suction_depth = mat_sample(d, floor_div(height, 2), floor_div(width, 2));
  z = suction_depth;
  measured = has_height = has_width = true;
}

std::int64_t SuctionBase::get_num_edge_px() const {
  if (edge.is_none()) return 0;
  if (edge.mat.empty()) return 0;
  // reshape(1) views a multi-channel crop as one channel, so each non-zero channel value counts
  // rather than each pixel once.
  return cv::countNonZero(edge.mat.reshape(1));
}

double SuctionBase::grasp_z() const {
  // This mirrors the host: a pose that was never measured has no z at all, while a measured z may
  // still be None.
  if (!measured) throw AttributeError("'SUCTION' object has no attribute 'z'");
  if (!z) throw TypeError("unsupported operand type(s) for /: 'NoneType' and 'float' (z is None)");
  return z->v;
}

const PointN& SuctionBase::need_center() const {
  if (!im_center) throw TypeError("'NoneType' object is not subscriptable (im_center is None)");
  return *im_center;
}

double SuctionBase::score_terms(const Params& args, double s, double spatial_w,
                                double mask_w) const {
  const double sd = need(suction_depth, "suction_depth").v;
  // Example: suction_depth 0.5 with depth_max 1.0 gives 0.5, and 20 edge pixels with
  // num_edge_px_max 80 give sqrt(0.75), about 0.866; with s 0.9 and both weights 1 the score is
  // about 0.39.
  const double depth_factor = 1.0 - sd / nonzero_divisor(args, "depth_max");
  const double n = static_cast<double>(get_num_edge_px());
  // More edge pixels than the limit would take the root of a negative
  // number: the factor bottoms out at 0 instead.
  const double edge_base = 1.0 - n / nonzero_divisor(args, "num_edge_px_max");
  const double edge_factor = std::pow(std::max(0.0, edge_base), 0.5);
  return s * depth_factor * edge_factor * std::pow(spatial_w, 0.2) * mask_w;
}

SuctionBase::SuctionBase(std::optional<PointN> c, std::optional<Num> sd, Image colour, Image d,
                         Image e)
    : im_center(std::move(c)), suction_depth(std::move(sd)), rgb(std::move(colour)),
      depth(std::move(d)), edge(std::move(e)) {
  infer();
}

Suction::Suction(std::optional<PointN> c, std::optional<Num> sd, Image colour, Image d, Image e,
                 std::optional<ImageList> arr)
    : SuctionBase(std::move(c), std::move(sd), std::move(colour), std::move(d), std::move(e)),
      arrays(std::move(arr)) {}

double Suction::eval(const Params& args, const WorkspaceQuery* workspace, double score,
                     const std::vector<std::vector<double>>* mask_centers) const {
  // The sign of the classifier score is dropped, so -0.7 scores the same as 0.7.
  const double s = std::fabs(score);
  double spatial_w = 1.0;
  // The workspace's bias at the centre lowers the spatial weight, which score_terms applies as its
  // fifth root.
  if (workspace) spatial_w = 1.0 - workspace->center_bias_pts(need_center());
  double mask_w = 1.0;
  if (mask_centers) {
    const PointN& c = need_center();
    if (mask_centers->empty())
      throw std::invalid_argument("zero-size array to reduction operation minimum which has no identity");
    double nearest = std::numeric_limits<double>::infinity();
    for (const std::vector<double>& row : *mask_centers) {
      double sq = 0.0;
      for (size_t k = 0; k < row.size(); ++k) {
        // Only the first two coordinates of a row are compared with the centre; any further
        // coordinate adds its full square. Example: centre (10, 20) with rows (13, 24) and (0, 0)
        // gives distances 5 and about 22.4, so with max_mask_center_dis 50 mask_w is 0.9.
        const double v = row[k] - (k == 0 ? c.x.v : k == 1 ? c.y.v : 0.0);
        sq += v * v;
      }
      nearest = std::min(nearest, std::sqrt(sq));
    }
    mask_w = 1.0 - nearest / nonzero_divisor(args, "max_mask_center_dis");
  }
  return score_terms(args, s, spatial_w, mask_w);
}

cv::Vec3d Suction::norm_vector() const {
  if (depth.is_none()) throw TypeError("'NoneType' object is not subscriptable (depth is None)");
  const cv::Mat& d = depth.mat;
  const std::int64_t xc = floor_div(d.cols, 2), yc = floor_div(d.rows, 2);
  // The three samples are one column right of the centre, and one column left on the row above and
  // on the row below; each becomes a point (column, row, depth).
  const int offsets[3][2] = {{1, 0}, {-1, -1}, {-1, 1}};
  std::array<cv::Vec3d, 3> pts;
  for (int i = 0; i < 3; ++i) {
    const std::int64_t x = xc + offsets[i][0], y = yc + offsets[i][1];
    pts[i] = cv::Vec3d(double(x), double(y), mat_sample(d, y, x).v);
  }
  return velcor::ArrayUtils().get_3points_normal(pts);
}

Suction::Loc Suction::loc() const {
  const PointN& c = need_center();
  // The depth is the centre sample whenever a depth crop was measured at construction.
  return {c.x, c.y, suction_depth};
}

SuctionV1::SuctionV1(std::optional<PointN> c, std::optional<Num> sd, Image colour, Image d, Image e,
                     Image arr)
    : SuctionBase(std::move(c), std::move(sd), std::move(colour), std::move(d), std::move(e)),
      array(std::move(arr)) {}

double SuctionV1::eval(const Params& args, const WorkspaceQuery* workspace, double score) const {
  const double s = std::fabs(score);
  double spatial_w = 1.0;
  // Unlike the current form, this asks the workspace about a single point and applies no
  // mask-centre weight.
  if (workspace) spatial_w = 1.0 - workspace->center_bias_pt(need_center());
  return score_terms(args, s, spatial_w, 1.0);
}

}  // namespace zorvex
