#include "scenes/scenes.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iomanip>
#include <limits>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>

#include "core/geometry.h"
#include "core/image_io.h"

namespace zorvex::scenes {

namespace {

constexpr double kPi = 3.14159265358979323846;
double rad(double deg) { return deg * kPi / 180.0; }

// xoshiro256** seeded through splitmix64: small, fast and the same everywhere.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) {
    std::uint64_t x = seed;
    for (auto& s : s_) s = splitmix(x);
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double a, double b) { return a + (b - a) * uniform(); }
  int below(int n) { return static_cast<int>(uniform() * n); }
  // Box-Muller, both values used.
  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u1 = uniform();
    while (u1 <= 0.0) u1 = uniform();
    const double u2 = uniform();
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * kPi * u2);
    has_spare_ = true;
    return r * std::cos(2.0 * kPi * u2);
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::uint64_t s_[4];
  double spare_ = 0.0;
  bool has_spare_ = false;
};

// Separate streams, so turning a sensor effect on never moves the objects.
enum Stream : std::uint64_t { kPlacement = 0x51ACE, kDepthNoise = 0xDE97, kColorNoise = 0xC010,
                              kHoles = 0x4015 };
Rng stream(std::uint64_t seed, Stream s) { return Rng(seed * 0x9E3779B97F4A7C15ull ^ s); }

cv::Matx33d rot_z(double deg) {
  const double c = std::cos(rad(deg)), s = std::sin(rad(deg));
  return {c, -s, 0, s, c, 0, 0, 0, 1};
}
cv::Matx33d rot_x(double deg) {
  const double c = std::cos(rad(deg)), s = std::sin(rad(deg));
  return {1, 0, 0, 0, c, -s, 0, s, c};
}
cv::Matx33d rot_y(double deg) {
  const double c = std::cos(rad(deg)), s = std::sin(rad(deg));
  return {c, 0, s, 0, 1, 0, -s, 0, c};
}

// One object as a primitive: a cuboid (half extents) or a cylinder along its
// local z axis (radius, half length), placed by a rotation and a centre.
struct Primitive {
  bool cylinder = false;
  cv::Vec3d half;        // cuboid half extents; cylinder: (r, r, half length)
  cv::Matx33d rot;       // local to world
  cv::Vec3d center;      // world
  double footprint = 0;  // radius of the bounding circle on the table
  double height = 0;     // highest point above the table
  // per frame
  cv::Matx33d cam_to_local;
  cv::Vec3d origin_local;
  cv::Rect pixels;       // image rectangle that can see the object
};

Primitive make_primitive(const SceneObject& o) {
  Primitive p;
  const cv::Vec3d s = o.size;
  switch (o.kind) {
    case Kind::Box:
    case Kind::Slab:
      p.rot = rot_z(o.yaw_deg);
      p.half = s * 0.5;
      break;
    case Kind::Tilted:
      p.rot = rot_z(o.yaw_deg) * rot_x(o.tilt_deg);
      p.half = s * 0.5;
      break;
    case Kind::Cylinder:
      p.cylinder = true;
      p.rot = rot_z(o.yaw_deg);
      p.half = {s[0] * 0.5, s[0] * 0.5, s[2] * 0.5};
      break;
    case Kind::Rod:  // local z (the rod's axis) lies along the object's x
      p.cylinder = true;
      p.rot = rot_z(o.yaw_deg) * rot_y(90.0);
      p.half = {s[1] * 0.5, s[1] * 0.5, s[0] * 0.5};
      break;
  }
  // Lowest point and footprint from the corners: the cylinder's enclosing
  // cuboid is exact for the lowest point of upright and lying cylinders and
  // a safe bound for the bounding circle.
  double min_z = std::numeric_limits<double>::max();
  for (int i = 0; i < 8; ++i) {
    const cv::Vec3d v(i & 1 ? p.half[0] : -p.half[0], i & 2 ? p.half[1] : -p.half[1],
                      i & 4 ? p.half[2] : -p.half[2]);
    const cv::Vec3d w = p.rot * v;
    min_z = std::min(min_z, w[2]);
    p.footprint = std::max(p.footprint, std::hypot(w[0], w[1]));
  }
  p.center = {o.x, o.y, -min_z};
  p.height = -2.0 * min_z;
  return p;
}

struct Hit {
  double t = std::numeric_limits<double>::infinity();
  cv::Vec3d normal;  // local
};

// Entry of the ray o + t d into the primitive (camera outside), in local coordinates.
bool intersect(const Primitive& p, const cv::Vec3d& o, const cv::Vec3d& d, Hit& hit) {
  if (!p.cylinder) {
    double tn = -std::numeric_limits<double>::infinity(), tf = std::numeric_limits<double>::infinity();
    int axis = -1;
    double sign = 0;
    for (int i = 0; i < 3; ++i) {
      if (std::abs(d[i]) < 1e-12) {
        if (std::abs(o[i]) > p.half[i]) return false;
        continue;
      }
      double t1 = (-p.half[i] - o[i]) / d[i], t2 = (p.half[i] - o[i]) / d[i];
      if (t1 > t2) std::swap(t1, t2);
      if (t1 > tn) {
        tn = t1;
        axis = i;
        sign = d[i] > 0 ? -1.0 : 1.0;
      }
      tf = std::min(tf, t2);
    }
    if (axis < 0 || tn > tf || tn <= 0) return false;
    hit.t = tn;
    hit.normal = {0, 0, 0};
    hit.normal[axis] = sign;
    return true;
  }
  const double r = p.half[0], h = p.half[2];
  bool found = false;
  const double a = d[0] * d[0] + d[1] * d[1];
  if (a > 1e-18) {
    const double b = 2.0 * (o[0] * d[0] + o[1] * d[1]);
    const double c = o[0] * o[0] + o[1] * o[1] - r * r;
    const double disc = b * b - 4.0 * a * c;
    if (disc >= 0) {
      const double t = (-b - std::sqrt(disc)) / (2.0 * a);
      const double z = o[2] + t * d[2];
      if (t > 0 && std::abs(z) <= h) {
        hit.t = t;
        hit.normal = {(o[0] + t * d[0]) / r, (o[1] + t * d[1]) / r, 0.0};
        found = true;
      }
    }
  }
  if (std::abs(d[2]) > 1e-12) {
    for (double cap : {-h, h}) {
      const double t = (cap - o[2]) / d[2];
      if (t <= 0 || t >= hit.t) continue;
      const double x = o[0] + t * d[0], y = o[1] + t * d[1];
      if (x * x + y * y <= r * r) {
        hit.t = t;
        hit.normal = {0.0, 0.0, cap > 0 ? 1.0 : -1.0};
        found = true;
      }
    }
  }
  return found;
}

const cv::Vec3b kPalette[] = {
    {40, 40, 200},   {60, 170, 50},  {190, 90, 30},   {40, 200, 220}, {30, 120, 230},
    {150, 50, 130},  {200, 190, 40}, {170, 60, 200},  {40, 110, 30},  {120, 90, 235},
    {140, 140, 20},  {30, 70, 130},  {230, 150, 120}, {20, 20, 120},  {80, 220, 150},
};
constexpr int kPaletteSize = sizeof(kPalette) / sizeof(kPalette[0]);

std::vector<SceneObject> random_objects(const SceneOptions& opt) {
  Rng rng = stream(opt.seed, kPlacement);
  // A mix that always holds a few thin or tilted objects once there are three or more.
  const Kind pattern[] = {Kind::Box, Kind::Cylinder, Kind::Tilted, Kind::Slab,   Kind::Box,
                          Kind::Cylinder, Kind::Rod,  Kind::Box,    Kind::Tilted, Kind::Cylinder};
  std::vector<Kind> kinds;
  for (int i = 0; i < opt.num_objects; ++i) kinds.push_back(pattern[i % 10]);
  for (int i = static_cast<int>(kinds.size()) - 1; i > 0; --i) std::swap(kinds[i], kinds[rng.below(i + 1)]);
  std::vector<int> colors(kPaletteSize);
  for (int i = 0; i < kPaletteSize; ++i) colors[i] = i;
  for (int i = kPaletteSize - 1; i > 0; --i) std::swap(colors[i], colors[rng.below(i + 1)]);

  std::vector<SceneObject> out;
  std::vector<Primitive> placed;
  for (size_t i = 0; i < kinds.size(); ++i) {
    SceneObject o;
    o.kind = kinds[i];
    o.color = kPalette[colors[i % kPaletteSize]];
    o.yaw_deg = rng.uniform(0.0, 180.0);
    switch (o.kind) {
      case Kind::Box: o.size = {rng.uniform(45, 95), rng.uniform(35, 75), rng.uniform(30, 90)}; break;
      case Kind::Cylinder: {
        const double dia = rng.uniform(40, 80);
        o.size = {dia, dia, rng.uniform(40, 110)};
        break;
      }
      case Kind::Slab: o.size = {rng.uniform(70, 110), rng.uniform(14, 22), rng.uniform(45, 80)}; break;
      case Kind::Rod: {
        const double dia = rng.uniform(16, 26);
        o.size = {rng.uniform(90, 150), dia, dia};
        break;
      }
      case Kind::Tilted:
        o.size = {rng.uniform(50, 90), rng.uniform(35, 60), rng.uniform(40, 80)};
        o.tilt_deg = rng.uniform(15, 30) * (rng.uniform() < 0.5 ? -1.0 : 1.0);
        break;
    }
    for (int attempt = 0; attempt < 300; ++attempt) {
      o.x = rng.uniform(-230, 230);
      o.y = rng.uniform(-150, 170);
      Primitive p = make_primitive(o);
      bool free = true;
      for (const auto& q : placed) {
        const double dist = std::hypot(p.center[0] - q.center[0], p.center[1] - q.center[1]);
        if (dist < p.footprint + q.footprint + opt.min_gap) {
          free = false;
          break;
        }
      }
      if (free) {
        placed.push_back(p);
        out.push_back(o);
        break;
      }
    }
  }
  return out;
}

// Light from above, a little from the left and from the viewer's side.
const cv::Vec3d kLight = cv::normalize(cv::Vec3d(-0.35, -0.45, 0.82));
double shade(const cv::Vec3d& n_world) { return 0.42 + 0.58 * std::max(0.0, n_world.dot(kLight)); }

// Low-frequency grain of the table top (keeps the PNGs small).
double table_grain(double x, double y) {
  return 1.0 + 0.035 * std::sin(0.045 * x + 0.8 * std::sin(0.011 * y)) +
         0.015 * std::sin(0.013 * x + 0.021 * y);
}

cv::Vec3b scale_color(const cv::Vec3b& c, double f) {
  return {cv::saturate_cast<uchar>(c[0] * f), cv::saturate_cast<uchar>(c[1] * f),
          cv::saturate_cast<uchar>(c[2] * f)};
}

void check_finite(double v, const char* what) {
  if (!std::isfinite(v)) throw std::invalid_argument(std::string(what) + " must be a finite number");
}

// A sample frame is rendered pixel by pixel: sides and hole counts are held
// to sizes that render in seconds, not hours.
constexpr int kMaxSide = 16384;
constexpr int kMaxHoles = 1000000;

void check_options(const SceneOptions& opt) {
  const Camera& c = opt.camera;
  if (c.width < 1 || c.height < 1) throw std::invalid_argument("camera: width and height must be >= 1");
  if (c.width > kMaxSide || c.height > kMaxSide)
    throw std::invalid_argument("camera: width and height must be at most " + std::to_string(kMaxSide));
  for (double v : {c.fx, c.fy, c.cx, c.cy, c.distance, c.tilt_deg}) check_finite(v, "every camera value");
  for (double v : {opt.depth_noise, opt.color_noise, opt.edge_dropout, opt.min_gap})
    check_finite(v, "every noise level, edge_dropout and min_gap");
  if (opt.holes > kMaxHoles) throw std::invalid_argument("holes must be at most " + std::to_string(kMaxHoles));
  for (const auto& o : opt.objects)
    for (double v : {o.x, o.y, o.yaw_deg, o.tilt_deg, o.size[0], o.size[1], o.size[2]})
      check_finite(v, "every object value");
  if (!(c.fx > 0) || !(c.fy > 0)) throw std::invalid_argument("camera: fx and fy must be > 0");
  if (!(c.distance > 0)) throw std::invalid_argument("camera: distance must be > 0");
  if (opt.num_objects < 0) throw std::invalid_argument("num_objects must be >= 0");
  if (opt.objects.size() > 254 || opt.num_objects > 254)
    throw std::invalid_argument("a scene holds at most 254 objects");
  for (const auto& o : opt.objects)
    for (int i = 0; i < 3; ++i)
      if (!(o.size[i] > 0)) throw std::invalid_argument("object size must be > 0");
  if (opt.edge_dropout < 0 || opt.edge_dropout > 1)
    throw std::invalid_argument("edge_dropout must lie in [0, 1]");
  if (opt.depth_noise < 0 || opt.color_noise < 0 || opt.holes < 0)
    throw std::invalid_argument("noise levels and hole count must be >= 0");
}

}  // namespace

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Box: return "box";
    case Kind::Cylinder: return "cylinder";
    case Kind::Slab: return "slab";
    case Kind::Rod: return "rod";
    case Kind::Tilted: return "tilted";
  }
  return "box";
}

bool kind_from_name(const std::string& name, Kind* kind) {
  for (Kind k : {Kind::Box, Kind::Cylinder, Kind::Slab, Kind::Rod, Kind::Tilted}) {
    if (name == kind_name(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

cv::Mat Scene::object_mask(int id) const {
  cv::Mat m = labels == id;
  if (id <= 0) m.setTo(0);
  return m;
}

double Scene::table_depth(double u, double v) const {
  const Camera& c = options.camera;
  const cv::Vec3d ray((u - c.cx) / c.fx, (v - c.cy) / c.fy, 1.0);
  const double den = table_plane[0] * ray[0] + table_plane[1] * ray[1] + table_plane[2] * ray[2];
  if (den <= 1e-12) return 0.0;
  return table_plane[3] / den;
}

std::vector<Width> mask_widths(const cv::Mat& mask, const std::vector<double>& angles) {
  std::vector<cv::Point> pts;
  if (!mask.empty()) cv::findNonZero(mask, pts);
  std::vector<Width> out;
  out.reserve(angles.size());
  for (double a : angles) {
    Width w{a, 0.0};
    if (!pts.empty()) {
      const double ca = cosdg(a), sa = sindg(a);
      double lo = std::numeric_limits<double>::max(), hi = -lo;
      for (const auto& p : pts) {
        const double s = p.x * ca - p.y * sa;
        lo = std::min(lo, s);
        hi = std::max(hi, s);
      }
      w.width = hi - lo + 1.0;
    }
    out.push_back(w);
  }
  return out;
}

Scene make_scene(const SceneOptions& options) {
  check_options(options);
  Scene scene;
  scene.options = options;
  if (options.objects.empty()) scene.options.objects = random_objects(options);
  const auto& placed = scene.options.objects;
  const Camera& cam = options.camera;
  const int W = cam.width, H = cam.height;

  // Camera pose.
  const double t = rad(cam.tilt_deg);
  const cv::Vec3d xc(1, 0, 0), yc(0, -std::cos(t), -std::sin(t)), zc(0, std::sin(t), -std::cos(t));
  scene.rotation = cv::Matx33d(xc[0], yc[0], zc[0], xc[1], yc[1], zc[1], xc[2], yc[2], zc[2]);
  const cv::Vec3d C = -cam.distance * zc;
  scene.camera_center = C;
  // Table plane z = 0 in camera coordinates: n . X = d with n = R^T e_z.
  {
    cv::Vec3d n(scene.rotation(2, 0), scene.rotation(2, 1), scene.rotation(2, 2));
    double d = -C[2];
    if (d < 0) {
      n = -n;
      d = -d;
    }
    scene.table_plane = {n[0], n[1], n[2], d};
  }

  // Objects: primitives with the pixels that can see them.
  std::vector<Primitive> prims;
  for (const auto& o : placed) {
    Primitive p = make_primitive(o);
    p.cam_to_local = p.rot.t() * scene.rotation;
    p.origin_local = p.rot.t() * (C - p.center);
    const double radius = cv::norm(p.half);
    int x0 = W, y0 = H, x1 = -1, y1 = -1;
    bool behind = false;
    for (int i = 0; i < 8; ++i) {
      const cv::Vec3d corner = p.center + cv::Vec3d(i & 1 ? radius : -radius, i & 2 ? radius : -radius,
                                                    i & 4 ? radius : -radius);
      const cv::Vec3d pc = scene.rotation.t() * (corner - C);
      if (pc[2] <= 1.0) {
        behind = true;
        break;
      }
      const double u = cam.fx * pc[0] / pc[2] + cam.cx, v = cam.fy * pc[1] / pc[2] + cam.cy;
      if (!(std::fabs(u) < 1.0e9 && std::fabs(v) < 1.0e9)) {
        behind = true;  // projects nowhere near the frame: test every pixel
        break;
      }
      x0 = std::min(x0, static_cast<int>(std::floor(u)) - 2);
      x1 = std::max(x1, static_cast<int>(std::ceil(u)) + 2);
      y0 = std::min(y0, static_cast<int>(std::floor(v)) - 2);
      y1 = std::max(y1, static_cast<int>(std::ceil(v)) + 2);
    }
    p.pixels = behind ? cv::Rect(0, 0, W, H) : (cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1) & cv::Rect(0, 0, W, H));
    prims.push_back(p);
  }

  cv::Mat depth_f(H, W, CV_64F, cv::Scalar(0));
  scene.color.create(H, W, CV_8UC3);
  scene.labels = cv::Mat::zeros(H, W, CV_8U);
  std::vector<int> unoccluded(prims.size(), 0);

  for (int v = 0; v < H; ++v) {
    auto* crow = scene.color.ptr<cv::Vec3b>(v);
    auto* lrow = scene.labels.ptr<uchar>(v);
    auto* drow = depth_f.ptr<double>(v);
    for (int u = 0; u < W; ++u) {
      const cv::Vec3d ray((u - cam.cx) / cam.fx, (v - cam.cy) / cam.fy, 1.0);
      const cv::Vec3d D = scene.rotation * ray;
      double best = std::numeric_limits<double>::infinity();
      int best_obj = -1;
      cv::Vec3d best_n;
      for (size_t k = 0; k < prims.size(); ++k) {
        const Primitive& p = prims[k];
        if (!p.pixels.contains(cv::Point(u, v))) continue;
        Hit hit;
        if (intersect(p, p.origin_local, p.cam_to_local * ray, hit)) {
          ++unoccluded[k];
          if (hit.t < best) {
            best = hit.t;
            best_obj = static_cast<int>(k);
            best_n = p.rot * hit.normal;
          }
        }
      }
      double table_t = D[2] < -1e-12 ? -C[2] / D[2] : std::numeric_limits<double>::infinity();
      if (best_obj >= 0 && best <= table_t) {
        drow[u] = best;
        lrow[u] = static_cast<uchar>(best_obj + 1);
        crow[u] = scale_color(placed[best_obj].color, shade(best_n));
      } else if (std::isfinite(table_t)) {
        drow[u] = table_t;
        const cv::Vec3d X = C + table_t * D;
        crow[u] = scale_color(options.table_color, shade({0, 0, 1}) * table_grain(X[0], X[1]));
      } else {
        drow[u] = 0.0;  // the ray never meets the table: no depth, a dark wall
        crow[u] = {60, 60, 60};
      }
    }
  }

  // Depth edges of the clean frame (for the edge dropout).
  cv::Mat edges = cv::Mat::zeros(H, W, CV_8U);
  if (options.edge_dropout > 0) {
    for (int v = 0; v < H; ++v)
      for (int u = 0; u < W; ++u) {
        const double z = depth_f.at<double>(v, u);
        const int nb[4][2] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}};
        for (const auto& o : nb) {
          const int vv = v + o[0], uu = u + o[1];
          if (vv < 0 || vv >= H || uu < 0 || uu >= W) continue;
          if (std::abs(depth_f.at<double>(vv, uu) - z) > 15.0) edges.at<uchar>(v, u) = 1;
        }
      }
  }

  // Sensor effects.
  scene.depth.create(H, W, CV_16U);
  Rng dn = stream(options.seed, kDepthNoise);
  for (int v = 0; v < H; ++v)
    for (int u = 0; u < W; ++u) {
      double z = depth_f.at<double>(v, u);
      if (z > 0 && options.depth_noise > 0) {
        const double s = options.depth_noise * (z / 1000.0) * (z / 1000.0);
        z += s * dn.normal();
      }
      if (z > 0 && options.edge_dropout > 0 && edges.at<uchar>(v, u) && dn.uniform() < options.edge_dropout)
        z = 0;
      const double r = std::round(z);
      scene.depth.at<uint16_t>(v, u) = (r >= 1.0 && r <= 65535.0) ? static_cast<uint16_t>(r) : 0;
    }
  if (options.holes > 0) {
    Rng hr = stream(options.seed, kHoles);
    for (int i = 0; i < options.holes; ++i) {
      const double cx = hr.uniform(0, W), cy = hr.uniform(0, H), r = hr.uniform(1.0, 3.5);
      for (int v = std::max(0, int(cy - r)); v <= std::min(H - 1, int(cy + r)); ++v)
        for (int u = std::max(0, int(cx - r)); u <= std::min(W - 1, int(cx + r)); ++u)
          if ((u - cx) * (u - cx) + (v - cy) * (v - cy) <= r * r) scene.depth.at<uint16_t>(v, u) = 0;
    }
  }
  if (options.color_noise > 0) {
    Rng cn = stream(options.seed, kColorNoise);
    for (int v = 0; v < H; ++v) {
      auto* row = scene.color.ptr<cv::Vec3b>(v);
      for (int u = 0; u < W; ++u)
        for (int ch = 0; ch < 3; ++ch)
          row[u][ch] = cv::saturate_cast<uchar>(row[u][ch] + options.color_noise * cn.normal());
    }
  }

  // Ground truth per object.
  std::vector<double> angles;
  for (int a = 0; a < 180; a += 15) angles.push_back(a);
  std::vector<double> all_angles;
  for (int a = 0; a < 180; ++a) all_angles.push_back(a);
  for (size_t k = 0; k < prims.size(); ++k) {
    ObjectTruth truth;
    truth.id = static_cast<int>(k) + 1;
    truth.object = placed[k];
    const cv::Mat mask = scene.object_mask(truth.id);
    truth.area = cv::countNonZero(mask);
    truth.unoccluded_area = unoccluded[k];
    truth.visible_fraction = unoccluded[k] > 0 ? double(truth.area) / unoccluded[k] : 0.0;
    truth.height = prims[k].height;
    if (truth.area > 0) {
      truth.box = cv::boundingRect(mask);
      const cv::Moments m = cv::moments(mask, true);
      truth.centroid = {m.m10 / m.m00, m.m01 / m.m00};
      truth.touches_border = truth.box.x == 0 || truth.box.y == 0 || truth.box.br().x == W ||
                             truth.box.br().y == H;
      truth.widths = mask_widths(mask, angles);
      const auto all = mask_widths(mask, all_angles);
      truth.min_width = *std::min_element(all.begin(), all.end(),
                                          [](const Width& a, const Width& b) { return a.width < b.width; });
      truth.max_width = *std::max_element(all.begin(), all.end(),
                                          [](const Width& a, const Width& b) { return a.width < b.width; });
    }
    truth.standing = truth.height >= 10.0 && truth.area >= 200 && truth.visible_fraction >= 0.9 &&
                     !truth.touches_border;
    scene.objects.push_back(truth);
  }
  return scene;
}

namespace {

std::string num(double v) {
  if (!std::isfinite(v)) return "null";
  std::ostringstream s;
  s << std::setprecision(10) << v;
  return s.str();
}

}  // namespace

std::string truth_json(const Scene& scene) {
  const auto& o = scene.options;
  const auto& c = o.camera;
  std::ostringstream j;
  j << "{\n";
  j << "  \"depth_unit\": \"mm\",\n";
  j << "  \"image_size\": [" << c.width << ", " << c.height << "],\n";
  j << "  \"camera\": {\"fx\": " << num(c.fx) << ", \"fy\": " << num(c.fy) << ", \"cx\": " << num(c.cx)
    << ", \"cy\": " << num(c.cy) << ", \"distance\": " << num(c.distance) << ", \"tilt_deg\": " << num(c.tilt_deg)
    << "},\n";
  j << "  \"table_plane\": [" << num(scene.table_plane[0]) << ", " << num(scene.table_plane[1]) << ", "
    << num(scene.table_plane[2]) << ", " << num(scene.table_plane[3]) << "],\n";
  j << "  \"options\": {\"seed\": " << o.seed << ", \"depth_noise\": " << num(o.depth_noise)
    << ", \"color_noise\": " << num(o.color_noise) << ", \"holes\": " << o.holes
    << ", \"edge_dropout\": " << num(o.edge_dropout) << "},\n";
  j << "  \"objects\": [";
  for (size_t i = 0; i < scene.objects.size(); ++i) {
    const auto& t = scene.objects[i];
    const auto& s = t.object;
    j << (i ? ",\n" : "\n") << "    {\"id\": " << t.id << ", \"kind\": \"" << kind_name(s.kind) << "\""
      << ", \"x\": " << num(s.x) << ", \"y\": " << num(s.y) << ", \"yaw\": " << num(s.yaw_deg)
      << ", \"tilt\": " << num(s.tilt_deg) << ", \"size\": [" << num(s.size[0]) << ", " << num(s.size[1]) << ", "
      << num(s.size[2]) << "], \"color\": [" << int(s.color[0]) << ", " << int(s.color[1]) << ", "
      << int(s.color[2]) << "],\n     \"box\": [" << t.box.x << ", " << t.box.y << ", " << t.box.br().x << ", "
      << t.box.br().y << "], \"area\": " << t.area << ", \"unoccluded_area\": " << t.unoccluded_area
      << ", \"visible_fraction\": " << num(t.visible_fraction) << ", \"height\": " << num(t.height)
      << ", \"centroid\": [" << num(t.centroid.x) << ", " << num(t.centroid.y) << "]"
      << ", \"touches_border\": " << (t.touches_border ? "true" : "false")
      << ", \"standing\": " << (t.standing ? "true" : "false") << ",\n     \"widths\": [";
    for (size_t k = 0; k < t.widths.size(); ++k)
      j << (k ? ", " : "") << "[" << num(t.widths[k].angle) << ", " << num(t.widths[k].width) << "]";
    j << "], \"min_width\": [" << num(t.min_width.angle) << ", " << num(t.min_width.width) << "]"
      << ", \"max_width\": [" << num(t.max_width.angle) << ", " << num(t.max_width.width) << "]}";
  }
  j << (scene.objects.empty() ? "]\n" : "\n  ]\n") << "}\n";
  return j.str();
}

bool write_scene(const Scene& scene, const std::string& folder, const std::string& name) {
  check_file_part(name, "scene name");
  bool ok = true;
  try {
    const std::vector<int> small{cv::IMWRITE_PNG_COMPRESSION, 9};
    ok &= cv::imwrite(join_path(folder, name + "_color.png"), scene.color, small);
    ok &= cv::imwrite(join_path(folder, name + "_depth.png"), scene.depth, small);
    ok &= cv::imwrite(join_path(folder, name + "_labels.png"), scene.labels, small);
  } catch (const cv::Exception&) {
    return false;
  }
  std::ofstream f(join_path(folder, name + "_truth.json"));
  f << truth_json(scene);
  return ok && static_cast<bool>(f);
}

}  // namespace zorvex::scenes
