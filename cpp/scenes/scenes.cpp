/*
 * Renders synthetic tabletop scenes with exact ground truth. make_scene checks the options, then
 * fills in the objects (random_objects, or realistic_objects when realism is on) and, for
 * realistic scenes, a drawn camera pose. It turns each object into primitives, casts a ray through
 * every pixel against them and the table plane z = 0 to get depth, labels and shaded colour, then
 * applies the sensor effects. Finally it measures each object's truth from the label image. Random
 * steps draw from separate Rng streams derived from the seed (depth noise and edge dropout share
 * one), so switching one effect on leaves the others unchanged. truth_json and write_scene save
 * the result.
 */
#include "scenes/scenes.h"

#include <algorithm>
#include <array>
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
  // The four state words are successive splitmix outputs of the seed, so nearby seeds still start
  // from well-mixed states.
  explicit Rng(std::uint64_t seed) {
    std::uint64_t x = seed;
    for (auto& s : s_) s = splitmix(x);
  }
  // The output is computed from s_[1] before the state is stepped by the shifts, xors and rotation
  // below.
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
  // The top 53 bits of a draw, scaled into [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double uniform(double a, double b) { return a + (b - a) * uniform(); }
  // The floor of uniform() * n, so 0 .. n - 1 for positive n.
  int below(int n) { return static_cast<int>(uniform() * n); }
  // Box-Muller, both values used.
  double normal() {
    // Every second call returns the value stored by the call before it.
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    // u1 is drawn again while it is zero, because log(0) would be infinite.
    double u1 = uniform();
    while (u1 <= 0.0) u1 = uniform();
    const double u2 = uniform();
    // The radius sqrt(-2 ln u1) with the cosine and sine of one angle gives two independent
    // standard normals.
    const double r = std::sqrt(-2.0 * std::log(u1));
    spare_ = r * std::sin(2.0 * kPi * u2);
    has_spare_ = true;
    return r * std::cos(2.0 * kPi * u2);
  }

 private:
  // Used here only with k = 7 and k = 45, so neither shift is by 64.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  // Advances x by a fixed step and mixes the result, so repeated calls give distinct outputs.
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
                              kHoles = 0x4015, kRealPlacement = 0x2EA1, kRealCamera = 0xCA3E,
                              kRealSensor = 0x5E45, kRealDropout = 0xD2, kRealEdges = 0xED6E };
// The seed is multiplied and xored with the stream tag, so each seed and stream pair seeds its own
// generator.
Rng stream(std::uint64_t seed, Stream s) { return Rng(seed * 0x9E3779B97F4A7C15ull ^ s); }

// Positive degrees turn x toward y, about the vertical axis.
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
  // A frustum is also marked as a cylinder, so code that tests cylinder treats it as round.
  bool frustum = false;  // tapered cylinder: half = (radius at -z, radius at +z, half length)
  int owner = 0;         // index of the object the part belongs to
  cv::Vec3d half;        // cuboid half extents; cylinder: (r, r, half length)
  cv::Matx33d rot;       // local to world
  cv::Vec3d center;      // world
  // Measured from the object's position on the table, not from the part's own centre.
  double footprint = 0;  // radius of the bounding circle on the table
  double height = 0;     // highest point above the table
  // per frame
  cv::Matx33d cam_to_local;
  // The camera centre in the primitive's local frame. make_scene sets it, together with
  // cam_to_local, once per frame, so intersect can work in local coordinates for every pixel.
  cv::Vec3d origin_local;
  cv::Rect pixels;       // image rectangle that can see the object
};

// Builds the single primitive of a plain kind. Box and Slab are cuboids turned by the yaw only,
// Tilted adds a tilt about its local x axis, Cylinder stands upright and Rod lies down.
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
      // rot_y(90) lays the local z axis along x; the rod's radius comes from size[1] and its half
      // length from size[0].
      p.rot = rot_z(o.yaw_deg) * rot_y(90.0);
      p.half = {s[1] * 0.5, s[1] * 0.5, s[0] * 0.5};
      break;
    default:  // the compound kinds are made of parts (make_parts)
      break;
  }
  // Lowest point and footprint from the corners: the cylinder's enclosing
  // cuboid is exact for the lowest point of upright and lying cylinders and
  // a safe bound for the bounding circle.
  double min_z = std::numeric_limits<double>::max();
  // The three bits of i choose the sign of each half extent, so the loop visits all 8 corners.
  for (int i = 0; i < 8; ++i) {
    const cv::Vec3d v(i & 1 ? p.half[0] : -p.half[0], i & 2 ? p.half[1] : -p.half[1],
                      i & 4 ? p.half[2] : -p.half[2]);
    const cv::Vec3d w = p.rot * v;
    min_z = std::min(min_z, w[2]);
    p.footprint = std::max(p.footprint, std::hypot(w[0], w[1]));
  }
  // Lifts the centre until the lowest corner sits at z = 0. An upright box 60 mm tall has min_z =
  // -30, so its centre ends at z = 30.
  p.center = {o.x, o.y, -min_z};
  // Each shape is symmetric about its centre, so its top lies twice the lift above the table.
  p.height = -2.0 * min_z;
  return p;
}

// A compound object's part in the object's own frame (x along its length,
// z up; the whole object is lifted onto the table afterwards).
struct Part {
  enum Shape { Cuboid, Cylinder, Frustum } shape = Cuboid;
  cv::Vec3d half;
  cv::Matx33d rot = cv::Matx33d::eye();
  cv::Vec3d offset;
};

bool is_compound(Kind k) {
  return k == Kind::Bottle || k == Kind::Cup || k == Kind::Tool || k == Kind::Clamp || k == Kind::Rounded;
}

// Sizes and offsets are fractions of the object's size. A Bottle stacks a body over z 0 .. 0.55 h,
// a shoulder frustum over 0.55 h .. 0.8 h narrowing from r to 0.36 r, and a neck over 0.8 h .. h.
std::vector<Part> compound_parts(const SceneObject& o) {
  const cv::Vec3d s = o.size;
  std::vector<Part> parts;
  auto add = [&parts](Part::Shape shape, cv::Vec3d half, cv::Vec3d offset,
                      cv::Matx33d rot = cv::Matx33d::eye()) {
    Part p;
    p.shape = shape;
    p.half = half;
    p.offset = offset;
    p.rot = rot;
    parts.push_back(p);
  };
  switch (o.kind) {
    case Kind::Bottle: {
      const double r = s[0] * 0.5, h = s[2], rn = 0.36 * r;
      add(Part::Cylinder, {r, r, 0.275 * h}, {0, 0, 0.275 * h});
      add(Part::Frustum, {r, rn, 0.125 * h}, {0, 0, 0.675 * h});
      add(Part::Cylinder, {rn, rn, 0.1 * h}, {0, 0, 0.9 * h});
      break;
    }
    case Kind::Cup:
      // The frustum's radius at -z (the base) is size[1] / 2 and at +z (the rim) size[0] / 2, so
      // the cup widens toward the top.
      add(Part::Frustum, {s[1] * 0.5, s[0] * 0.5, s[2] * 0.5}, {0, 0, s[2] * 0.5});
      break;
    case Kind::Tool: {
      // A lying handle over x -0.5 .. 0.05 of the length, a thinner shaft over 0.05 .. 0.45 and a
      // flat tip over 0.45 .. 0.5. All are centred at height d / 2, so the handle rests on the
      // table. The shaft radius is at least 2.5 mm.
      const double len = s[0], d = s[1], rs = std::max(2.5, 0.17 * d);
      const cv::Matx33d lying = rot_y(90.0);
      add(Part::Cylinder, {d * 0.5, d * 0.5, 0.275 * len}, {-0.225 * len, 0, d * 0.5}, lying);
      add(Part::Cylinder, {rs, rs, 0.2 * len}, {0.25 * len, 0, d * 0.5}, lying);
      add(Part::Cuboid, {0.025 * len, std::max(rs, 0.14 * d), std::max(1.2, 0.05 * d)}, {0.475 * len, 0, d * 0.5});
      break;
    }
    case Kind::Clamp: {
      // A bar along x at y -0.5 .. -0.22 of the reach, with two arms along y at x = ±0.39 of the
      // length, making a U shape.
      const double len = s[0], reach = s[1], t = s[2];
      add(Part::Cuboid, {len * 0.5, 0.14 * reach, t * 0.5}, {0, -0.36 * reach, t * 0.5});
      for (double side : {-1.0, 1.0})
        add(Part::Cuboid, {0.11 * len, reach * 0.5, t * 0.5}, {side * 0.39 * len, 0, t * 0.5});
      break;
    }
    case Kind::Rounded: {
      // Two crossing cuboids and four corner cylinders form a block with rounded vertical edges. A
      // 100 x 60 block gets r = 18.
      const double r = 0.3 * std::min(s[0], s[1]);
      add(Part::Cuboid, {s[0] * 0.5 - r, s[1] * 0.5, s[2] * 0.5}, {0, 0, s[2] * 0.5});
      add(Part::Cuboid, {s[0] * 0.5, s[1] * 0.5 - r, s[2] * 0.5}, {0, 0, s[2] * 0.5});
      for (double sx : {-1.0, 1.0})
        for (double sy : {-1.0, 1.0})
          add(Part::Cylinder, {r, r, s[2] * 0.5}, {sx * (s[0] * 0.5 - r), sy * (s[1] * 0.5 - r), s[2] * 0.5});
      break;
    }
    default:
      break;
  }
  return parts;
}

// Corners of a part's enclosing cuboid in the world (exact for the lowest
// and highest point of upright and lying round parts).
std::array<cv::Vec3d, 8> corners(const Primitive& p) {
  // A frustum's cuboid uses the larger of its two radii on both x and y.
  const double hx = p.frustum ? std::max(p.half[0], p.half[1]) : p.half[0];
  const double hy = p.frustum ? hx : p.half[1];
  std::array<cv::Vec3d, 8> out;
  for (int i = 0; i < 8; ++i)
    out[i] = p.rot * cv::Vec3d(i & 1 ? hx : -hx, i & 2 ? hy : -hy, i & 4 ? p.half[2] : -p.half[2]) + p.center;
  return out;
}

// The parts of one object as placed (a single primitive for the plain kinds).
std::vector<Primitive> make_parts(const SceneObject& o, int owner) {
  if (!is_compound(o.kind)) {
    Primitive p = make_primitive(o);
    p.owner = owner;
    return {p};
  }
  const cv::Matx33d yaw = rot_z(o.yaw_deg);
  std::vector<Primitive> out;
  // The lowest point is taken over all parts, so the whole object is lifted as one.
  double min_z = std::numeric_limits<double>::max();
  for (const Part& part : compound_parts(o)) {
    Primitive p;
    p.owner = owner;
    p.cylinder = part.shape != Part::Cuboid;
    p.frustum = part.shape == Part::Frustum;
    p.half = part.half;
    p.rot = yaw * part.rot;
    // Part offsets are turned by the yaw and then moved to the object's position.
    p.center = cv::Vec3d(o.x, o.y, 0.0) + yaw * part.offset;
    for (const auto& c : corners(p)) min_z = std::min(min_z, c[2]);
    out.push_back(p);
  }
  for (auto& p : out) {
    // Every part drops by the same amount, so the lowest part rests on z = 0 and the parts keep
    // their places relative to each other.
    p.center[2] -= min_z;
    for (const auto& c : corners(p)) {
      p.height = std::max(p.height, c[2]);
      // The footprint is measured from the object's position, so object_reach can take the largest
      // value over all parts.
      p.footprint = std::max(p.footprint, std::hypot(c[0] - o.x, c[1] - o.y));
    }
  }
  return out;
}

// Outline of a part on the table: the convex hull of its corners (cuboids)
// or of both end circles (round parts), in table millimetres.
std::vector<cv::Point2f> footprint(const Primitive& p) {
  // Cuboids use their 8 corners; round parts use 24 points on each end circle. A frustum's end
  // uses the radius stored for that end.
  std::vector<cv::Point2f> pts;
  if (!p.cylinder) {
    for (const auto& c : corners(p)) pts.emplace_back(float(c[0]), float(c[1]));
  } else {
    for (int end = 0; end < 2; ++end) {
      const double r = p.frustum ? p.half[end] : p.half[0], z = end ? p.half[2] : -p.half[2];
      for (int i = 0; i < 24; ++i) {
        const double a = 2.0 * kPi * i / 24.0;
        const cv::Vec3d w = p.rot * cv::Vec3d(r * std::cos(a), r * std::sin(a), z) + p.center;
        pts.emplace_back(float(w[0]), float(w[1]));
      }
    }
  }
  std::vector<cv::Point2f> hull;
  cv::convexHull(pts, hull);
  return hull;
}

// t starts at infinity, so any real hit is nearer.
struct Hit {
  double t = std::numeric_limits<double>::infinity();
  cv::Vec3d normal;  // local
};

// Entry of the ray o + t d into the primitive (camera outside), in local coordinates.
bool intersect(const Primitive& p, const cv::Vec3d& o, const cv::Vec3d& d, Hit& hit) {
  // The cone's radius grows linearly along z; k is the slope and a the radius at z = 0. Radii 10
  // and 20 over a half length of 5 give k = 1 and a = 15.
  if (p.frustum) {
    // Radius a + k z for z in [-h, h]: the cone x^2 + y^2 = (a + k z)^2.
    const double r0 = p.half[0], r1 = p.half[1], h = p.half[2];
    const double k = (r1 - r0) / (2.0 * h), a = r0 + k * h;
    bool found = false;
    // The radius at the height of the ray's origin, used to build the quadratic in t.
    const double ra = a + k * o[2];
    const double A = d[0] * d[0] + d[1] * d[1] - k * k * d[2] * d[2];
    const double B = 2.0 * (o[0] * d[0] + o[1] * d[1] - k * d[2] * ra);
    const double C = o[0] * o[0] + o[1] * o[1] - ra * ra;
    double roots[2];
    int n = 0;
    // When A is near zero, the ray runs parallel to a line of the cone and the equation is linear
    // in t.
    if (std::abs(A) > 1e-12) {
      const double disc = B * B - 4.0 * A * C;
      if (disc >= 0) {
        const double q = std::sqrt(disc);
        roots[0] = (-B - q) / (2.0 * A);
        roots[1] = (-B + q) / (2.0 * A);
        // The roots are sorted so the nearer valid one is found first.
        if (roots[0] > roots[1]) std::swap(roots[0], roots[1]);
        n = 2;
      }
    } else if (std::abs(B) > 1e-12) {
      roots[0] = -C / B;
      n = 1;
    }
    for (int i = 0; i < n; ++i) {
      const double t = roots[i];
      const double z = o[2] + t * d[2];
      // A root is rejected if it lies behind the origin, beyond the height, on the mirrored cone
      // of negative radius, or no nearer than the current hit.
      if (t <= 0 || std::abs(z) > h || a + k * z < 0 || t >= hit.t) continue;
      const double x = o[0] + t * d[0], y = o[1] + t * d[1];
      hit.t = t;
      // The gradient of x² + y² - (a + k z)² gives the outward side normal.
      hit.normal = cv::normalize(cv::Vec3d(x, y, -k * (a + k * z)));
      found = true;
      break;
    }
    // Caps are tested after the side; a cap replaces the hit only when it is nearer.
    if (std::abs(d[2]) > 1e-12) {
      for (int side = 0; side < 2; ++side) {
        const double cap = side ? h : -h, r = side ? r1 : r0;
        const double t = (cap - o[2]) / d[2];
        if (t <= 0 || t >= hit.t) continue;
        const double x = o[0] + t * d[0], y = o[1] + t * d[1];
        if (x * x + y * y <= r * r) {
          hit.t = t;
          hit.normal = {0.0, 0.0, side ? 1.0 : -1.0};
          found = true;
        }
      }
    }
    return found;
  }
  // Slab test: tn is the latest entry over the three axes and tf the earliest exit, and axis
  // records which face the ray enters.
  if (!p.cylinder) {
    double tn = -std::numeric_limits<double>::infinity(), tf = std::numeric_limits<double>::infinity();
    int axis = -1;
    double sign = 0;
    for (int i = 0; i < 3; ++i) {
      // A ray parallel to a pair of faces misses unless its origin lies between them.
      if (std::abs(d[i]) < 1e-12) {
        if (std::abs(o[i]) > p.half[i]) return false;
        continue;
      }
      double t1 = (-p.half[i] - o[i]) / d[i], t2 = (p.half[i] - o[i]) / d[i];
      if (t1 > t2) std::swap(t1, t2);
      if (t1 > tn) {
        tn = t1;
        axis = i;
        // The entered face's normal points back against the ray's direction.
        sign = d[i] > 0 ? -1.0 : 1.0;
      }
      tf = std::min(tf, t2);
    }
    // No hit when every direction component is tiny, when the slabs do not overlap, or when the
    // entry lies at or behind the origin.
    if (axis < 0 || tn > tf || tn <= 0) return false;
    hit.t = tn;
    hit.normal = {0, 0, 0};
    hit.normal[axis] = sign;
    return true;
  }
  // The side uses the quadratic in x and y, taking only the nearer root, which is the entry.
  const double r = p.half[0], h = p.half[2];
  bool found = false;
  const double a = d[0] * d[0] + d[1] * d[1];
  // A ray along the axis has no side hit; only the caps can be met.
  if (a > 1e-18) {
    const double b = 2.0 * (o[0] * d[0] + o[1] * d[1]);
    const double c = o[0] * o[0] + o[1] * o[1] - r * r;
    const double disc = b * b - 4.0 * a * c;
    if (disc >= 0) {
      const double t = (-b - std::sqrt(disc)) / (2.0 * a);
      const double z = o[2] + t * d[2];
      if (t > 0 && std::abs(z) <= h) {
        hit.t = t;
        // Dividing the side point by r gives a unit normal.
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

// Object colours. Both object makers index this palette through a shuffled list, so within a scene
// a colour repeats only after kPaletteSize objects.
const cv::Vec3b kPalette[] = {
    {40, 40, 200},   {60, 170, 50},  {190, 90, 30},   {40, 200, 220}, {30, 120, 230},
    {150, 50, 130},  {200, 190, 40}, {170, 60, 200},  {40, 110, 30},  {120, 90, 235},
    {140, 140, 20},  {30, 70, 130},  {230, 150, 120}, {20, 20, 120},  {80, 220, 150},
};
constexpr int kPaletteSize = sizeof(kPalette) / sizeof(kPalette[0]);

// Sizes drawn per kind (mm).
void random_size(SceneObject& o, Rng& rng) {
  // The number of draws differs by kind (Tilted also draws a tilt and its sign). All draws come
  // from the placement stream, so changing one kind's draws moves every later object.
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
      // A tilt of 15 .. 30 degrees to either side.
      o.tilt_deg = rng.uniform(15, 30) * (rng.uniform() < 0.5 ? -1.0 : 1.0);
      break;
    case Kind::Bottle: {
      const double dia = rng.uniform(50, 80);
      o.size = {dia, dia, rng.uniform(110, 190)};
      break;
    }
    case Kind::Cup: {
      const double top = rng.uniform(55, 90);
      // size[1] is the base diameter, 0.6 .. 0.85 of the rim diameter.
      o.size = {top, top * rng.uniform(0.6, 0.85), rng.uniform(60, 110)};
      break;
    }
    case Kind::Tool: {
      const double dia = rng.uniform(22, 34);
      o.size = {rng.uniform(150, 220), dia, dia};
      break;
    }
    case Kind::Clamp: o.size = {rng.uniform(80, 130), rng.uniform(55, 85), rng.uniform(15, 28)}; break;
    case Kind::Rounded: o.size = {rng.uniform(60, 110), rng.uniform(45, 80), rng.uniform(30, 80)}; break;
  }
}

// Kinds repeat the pattern and are then shuffled, colours are shuffled, and each object tries up
// to 300 spots. An object that finds no spot is dropped, so the scene can hold fewer than
// num_objects.
std::vector<SceneObject> random_objects(const SceneOptions& opt) {
  Rng rng = stream(opt.seed, kPlacement);
  // A mix that always holds a few thin or tilted objects once there are three or more.
  const Kind pattern[] = {Kind::Box, Kind::Cylinder, Kind::Tilted, Kind::Slab,   Kind::Box,
                          Kind::Cylinder, Kind::Rod,  Kind::Box,    Kind::Tilted, Kind::Cylinder};
  std::vector<Kind> kinds;
  for (int i = 0; i < opt.num_objects; ++i) kinds.push_back(pattern[i % 10]);
  // Fisher-Yates shuffle with the placement stream.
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
    random_size(o, rng);
    for (int attempt = 0; attempt < 300; ++attempt) {
      o.x = rng.uniform(-230, 230);
      o.y = rng.uniform(-150, 170);
      // The pattern holds only plain kinds, so one primitive describes each object here.
      Primitive p = make_primitive(o);
      bool free = true;
      for (const auto& q : placed) {
        const double dist = std::hypot(p.center[0] - q.center[0], p.center[1] - q.center[1]);
        // Objects are kept apart by their bounding circles. Footprints of 40 and 30 with min_gap
        // 10 need centres at least 80 mm apart.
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

// Radius of an object's bounding circle on the table.
double object_reach(const SceneObject& o) {
  double r = 0;
  for (const auto& p : make_parts(o, 0)) r = std::max(r, p.footprint);
  return r;
}

// Table occupancy on a 2 mm grid: objects are placed by their real
// outlines on the table (touching ones too), not by bounding circles.
class TableGrid {
 public:
  // The grid has 440 columns and 400 rows of 2 mm cells from (-440, -360), covering x -440 .. 440
  // and y -360 .. 440 mm.
  static constexpr double kCell = 2.0, kX0 = -440.0, kY0 = -360.0;
  TableGrid() : occ_(400, 440, CV_8U, cv::Scalar(0)) {}

  // Fills each part's convex outline into a 255 mask in grid cells. fillConvexPoly clips anything
  // that falls off the grid.
  cv::Mat draw(const std::vector<Primitive>& parts) const {
    cv::Mat m = cv::Mat::zeros(occ_.size(), CV_8U);
    for (const auto& p : parts) {
      std::vector<cv::Point> pts;
      for (const auto& q : footprint(p))
        pts.emplace_back(static_cast<int>(std::lround((q.x - kX0) / kCell)),
                         static_cast<int>(std::lround((q.y - kY0) / kCell)));
      cv::fillConvexPoly(m, pts, cv::Scalar(255));
    }
    return m;
  }
  // Whether the outline meets object `id` (0: any object).
  bool meets(const cv::Mat& m, int id) const {
    // occ_ holds the id of the object in each cell, with 0 for free.
    const cv::Mat on = id > 0 ? (occ_ == id) : (occ_ > 0);
    return cv::countNonZero(on & m) > 0;
  }
  // Whether the outline keeps `gap` mm from every placed object.
  bool clear(const cv::Mat& m, double gap) const {
    // With no object placed, the distance map is empty and every outline is clear.
    if (dist_.empty()) return true;
    double lo = 0;
    // The smallest distance to any occupied cell over the outline's cells, converted to
    // millimetres: 6 cells gives 12 mm.
    cv::minMaxLoc(dist_, &lo, nullptr, nullptr, nullptr, m);
    return lo * kCell >= gap;
  }
  void add(const cv::Mat& m, int id) {
    // After the id is written, the distance to the nearest occupied cell is recomputed for the
    // next clear test.
    occ_.setTo(id, m);
    cv::distanceTransform(occ_ == 0, dist_, cv::DIST_L2, cv::DIST_MASK_PRECISE);
  }

 private:
  cv::Mat occ_, dist_;
};

// Random objects of a realistic scene: the irregular kinds among them, any
// turn, some put against an earlier object, some dark or shiny.
std::vector<SceneObject> realistic_objects(const SceneOptions& opt) {
  // Kinds come from the 12-entry mixed list when irregular_kinds is set, otherwise from the 5
  // plain kinds. Yaw covers the full circle.
  const Realism& re = opt.realism;
  Rng rng = stream(opt.seed, kRealPlacement);
  const Kind plain[] = {Kind::Box, Kind::Cylinder, Kind::Tilted, Kind::Slab, Kind::Rod};
  const Kind mixed[] = {Kind::Box,    Kind::Bottle,  Kind::Cup,    Kind::Tool, Kind::Cylinder, Kind::Clamp,
                        Kind::Rounded, Kind::Tilted, Kind::Bottle, Kind::Tool, Kind::Slab,     Kind::Rounded};
  std::vector<int> colors(kPaletteSize);
  for (int i = 0; i < kPaletteSize; ++i) colors[i] = i;
  for (int i = kPaletteSize - 1; i > 0; --i) std::swap(colors[i], colors[rng.below(i + 1)]);

  TableGrid grid;
  std::vector<SceneObject> out;
  for (int i = 0; i < opt.num_objects; ++i) {
    SceneObject o;
    o.kind = re.irregular_kinds ? mixed[rng.below(12)] : plain[rng.below(5)];
    o.color = kPalette[colors[i % kPaletteSize]];
    o.yaw_deg = rng.uniform(0.0, 360.0);
    random_size(o, rng);
    const double m = rng.uniform();
    // One draw picks the material: Dark below dark_rate, Shiny in the next shiny_rate, Matte
    // above. With 0.12 and 0.12, a draw of 0.2 gives Shiny.
    o.material = m < re.dark_rate ? Material::Dark
                                  : (m < re.dark_rate + re.shiny_rate ? Material::Shiny : Material::Matte);
    // The id is the object's future index + 1, matching the label make_scene gives it; dropped
    // objects leave no gap.
    const int id = static_cast<int>(out.size()) + 1;
    bool placed = false;
    // Against an earlier object: slide in from afar along a random
    // direction until the outlines meet, then keep the last free spot.
    if (!out.empty() && rng.uniform() < re.touch_rate) {
      const SceneObject& other = out[rng.below(static_cast<int>(out.size()))];
      // The partner's index in out, plus 1, is its id in the grid.
      const int other_id = static_cast<int>(&other - out.data()) + 1;
      const double phi = rng.uniform(0.0, 2.0 * kPi);
      o.x = other.x;
      o.y = other.y;
      // The slide starts far enough away that the two outlines cannot overlap: the sum of both
      // reaches plus 40 mm.
      const double reach = object_reach(o) + object_reach(other) + 40.0;
      double last_x = 0, last_y = 0;
      bool have = false;
      // Steps in by one 2 mm cell at a time and stops at the first position whose outline meets
      // the partner, keeping the position before it.
      for (double dist = reach; dist > 0; dist -= TableGrid::kCell) {
        o.x = other.x + dist * std::cos(phi);
        o.y = other.y + dist * std::sin(phi);
        const cv::Mat m = grid.draw(make_parts(o, 0));
        // Only the partner stops the slide; other objects crossed on the way are checked once the
        // slide ends.
        if (grid.meets(m, other_id)) break;
        last_x = o.x;
        last_y = o.y;
        have = true;
      }
      if (have) {
        o.x = last_x;
        o.y = last_y;
        const cv::Mat m = grid.draw(make_parts(o, 0));
        // The kept spot must lie within |x| <= 240 and y in -170 .. 190 and meet no object at all;
        // otherwise the object falls back to a random spot.
        if (std::abs(o.x) <= 240 && o.y >= -170 && o.y <= 190 && !grid.meets(m, 0)) {
          grid.add(m, id);
          placed = true;
        }
      }
    }
    // Random spots must keep free_gap from every placed outline. After 300 failures the object is
    // dropped.
    for (int attempt = 0; !placed && attempt < 300; ++attempt) {
      o.x = rng.uniform(-210, 210);
      o.y = rng.uniform(-140, 160);
      const cv::Mat m = grid.draw(make_parts(o, 0));
      if (grid.clear(m, re.free_gap)) {
        grid.add(m, id);
        placed = true;
      }
    }
    if (placed) out.push_back(o);
  }
  return out;
}

// Light from above, a little from the left and from the viewer's side.
const cv::Vec3d kLight = cv::normalize(cv::Vec3d(-0.35, -0.45, 0.82));
// 0.42 ambient plus 0.58 Lambert: a face turned to the light gets 1.0, one turned away 0.42.
double shade(const cv::Vec3d& n_world) { return 0.42 + 0.58 * std::max(0.0, n_world.dot(kLight)); }

// Low-frequency grain of the table top (keeps the PNGs small).
double table_grain(double x, double y) {
  // Multiplies the table colour by a factor within about 1 ± 0.05.
  return 1.0 + 0.035 * std::sin(0.045 * x + 0.8 * std::sin(0.011 * y)) +
         0.015 * std::sin(0.013 * x + 0.021 * y);
}

cv::Vec3b scale_color(const cv::Vec3b& c, double f) {
  return {cv::saturate_cast<uchar>(c[0] * f), cv::saturate_cast<uchar>(c[1] * f),
          cv::saturate_cast<uchar>(c[2] * f)};
}

// Rejects NaN and infinities with the given name in the message.
void check_finite(double v, const char* what) {
  if (!std::isfinite(v)) throw std::invalid_argument(std::string(what) + " must be a finite number");
}

// ---- realistic sensor ---------------------------------------------------------

// Smooth random field in about [-1, 1]: values drawn on a lattice `spacing`
// pixels apart, blended between lattice points with a smoothstep.
cv::Mat value_noise(int W, int H, double spacing, Rng& rng) {
  // The lattice has two extra points per side so every pixel has right and lower neighbours. W 640
  // with spacing 4 gives 162 columns.
  const int gw = static_cast<int>(W / spacing) + 2, gh = static_cast<int>(H / spacing) + 2;
  std::vector<double> g(static_cast<size_t>(gw) * gh);
  for (auto& x : g) x = rng.uniform(-1.0, 1.0);
  cv::Mat f(H, W, CV_64F);
  for (int v = 0; v < H; ++v) {
    const double gy = v / spacing;
    const int iy = static_cast<int>(gy);
    double fy = gy - iy;
    // Smoothstep 3f² - 2f³ makes the blend flat at the lattice points.
    fy = fy * fy * (3.0 - 2.0 * fy);
    auto* row = f.ptr<double>(v);
    for (int u = 0; u < W; ++u) {
      const double gx = u / spacing;
      const int ix = static_cast<int>(gx);
      double fx = gx - ix;
      fx = fx * fx * (3.0 - 2.0 * fx);
      const double* g0 = &g[static_cast<size_t>(iy) * gw + ix];
      const double* g1 = g0 + gw;
      // Bilinear blend of the four surrounding lattice values.
      row[u] = (1 - fy) * ((1 - fx) * g0[0] + fx * g0[1]) + fy * ((1 - fx) * g1[0] + fx * g1[1]);
    }
  }
  return f;
}

// Nearest and farthest valid depth within `r` pixels of (u, v).
void depth_range(const cv::Mat& z, int u, int v, int r, double* lo, double* hi) {
  *lo = std::numeric_limits<double>::max();
  *hi = 0.0;
  // The window is clipped to the image and pixels without depth are skipped. With none valid, lo
  // stays at the maximum double and hi at 0.
  for (int y = std::max(0, v - r); y <= std::min(z.rows - 1, v + r); ++y)
    for (int x = std::max(0, u - r); x <= std::min(z.cols - 1, u + r); ++x) {
      const double d = z.at<double>(y, x);
      if (d <= 0) continue;
      *lo = std::min(*lo, d);
      *hi = std::max(*hi, d);
    }
}

// Also the threshold that decides whether a pixel lies at a depth step.
constexpr double kDepthStep = 12.0;  // mm between neighbours that makes a depth edge

// Ragged outlines: at a depth step the outline wanders by up to `radius`
// pixels (each pixel takes the nearest or the farthest depth within a
// distance a smooth random field sets), and a share `mixed` of the step
// pixels holds a value between both sides (mixed pixels).
void ragged_depth(cv::Mat& z, double radius, double mixed, Rng& rng) {
  // Reads come from the unchanged copy, so a moved pixel never affects its neighbours.
  const cv::Mat src = z.clone();
  const int R = static_cast<int>(std::ceil(radius));
  const cv::Mat field = value_noise(z.cols, z.rows, 4.0, rng);
  for (int v = 0; v < z.rows; ++v)
    for (int u = 0; u < z.cols; ++u) {
      if (src.at<double>(v, u) <= 0) continue;
      double lo = 0, hi = 0;
      // Looks at least one pixel around to see whether the pixel lies on a depth step at all.
      depth_range(src, u, v, std::max(R, 1), &lo, &hi);
      if (hi - lo <= kDepthStep) continue;
      double out = src.at<double>(v, u);
      const double f = field.at<double>(v, u);
      // The field's size sets the reach and its sign sets the side. With radius 2 and f = 0.6, r =
      // int(0.6 * 2.999) = 1 and the pixel takes the nearest depth within 1 pixel.
      const int r = std::min(R, static_cast<int>(std::abs(f) * (radius + 0.999)));
      if (r > 0) {
        depth_range(src, u, v, r, &lo, &hi);
        out = f > 0 ? lo : hi;
      }
      // Mixed values are used only where the 3 x 3 neighbourhood itself has a step, and lie 20 ..
      // 80 % of the way across it.
      if (mixed > 0 && rng.uniform() < mixed) {
        depth_range(src, u, v, 1, &lo, &hi);
        if (hi - lo > kDepthStep) out = lo + rng.uniform(0.2, 0.8) * (hi - lo);
      }
      z.at<double>(v, u) = out;
    }
}

// The mask of the `share` of pixels where `field` is highest.
cv::Mat top_share(const cv::Mat& field, double share) {
  // Returns a 0/1 mask. k is the (1 - share) quantile position, and only values strictly above it
  // are set: 1000 values and share 0.1 give k = 900.
  cv::Mat out = cv::Mat::zeros(field.size(), CV_8U);
  if (share <= 0) return out;
  std::vector<double> vals(field.begin<double>(), field.end<double>());
  const size_t k = std::min(vals.size() - 1, static_cast<size_t>((1.0 - share) * vals.size()));
  std::nth_element(vals.begin(), vals.begin() + k, vals.end());
  out.setTo(1, field > vals[k]);
  return out;
}

// Light from the projector: whether the segment from the surface point X to
// the projector P passes through a part.
bool in_shadow(const std::vector<Primitive>& prims, const cv::Vec3d& X, const cv::Vec3d& P) {
  // X counts as lit when it lies within 1 mm of the projector.
  const cv::Vec3d dir = P - X;
  const double len = cv::norm(dir);
  if (len <= 1.0) return false;
  const cv::Vec3d start = X + dir * (1.0 / len);  // a millimetre off the surface
  for (const auto& p : prims) {
    // bounding sphere first
    const double radius = cv::norm(p.half) + (p.frustum ? std::abs(p.half[1] - p.half[0]) : 0.0);
    const cv::Vec3d w = p.center - start;
    // The segment point nearest the part's centre; the part is skipped when its bounding sphere
    // misses that point.
    const double t = std::clamp(w.dot(dir) / (len * len), 0.0, 1.0);
    if (cv::norm(w - t * dir) > radius) continue;
    Hit hit;
    // The direction is the unnormalised P - X, so hit.t < 1 means the part lies between the
    // surface and the projector.
    if (intersect(p, p.rot.t() * (start - p.center), p.rot.t() * dir, hit) && hit.t < 1.0) return true;
  }
  return false;
}

cv::Vec3b clamp_add(const cv::Vec3d& c) {
  return {cv::saturate_cast<uchar>(c[0]), cv::saturate_cast<uchar>(c[1]), cv::saturate_cast<uchar>(c[2])};
}

void check_realism(const Realism& r) {
  // Every value must be finite before the range checks below run.
  for (double v : {r.touch_rate, r.free_gap, r.dark_rate, r.shiny_rate, r.distance_min, r.distance_max, r.tilt_min,
                   r.tilt_max, r.roll_max, r.projector_baseline, r.ragged_edges, r.mixed_pixels, r.depth_step_1m,
                   r.dropout_max, r.blur})
    check_finite(v, "every realism value");
  for (double v : {r.touch_rate, r.dark_rate, r.shiny_rate, r.mixed_pixels, r.dropout_max})
    if (v < 0 || v > 1) throw std::invalid_argument("realism: rates and shares must lie in [0, 1]");
  if (r.free_gap < 0 || r.projector_baseline < 0 || r.depth_step_1m < 0 || r.roll_max < 0)
    throw std::invalid_argument("realism: free_gap, projector_baseline, depth_step_1m and roll_max must be >= 0");
  if (r.ragged_edges < 0 || r.ragged_edges > 8)
    throw std::invalid_argument("realism: ragged_edges must lie in [0, 8]");
  if (r.blur < 0 || r.blur > 0.2) throw std::invalid_argument("realism: blur must lie in [0, 0.2]");
  // Camera ranges are checked only when the pose is drawn from them.
  if (r.vary_camera && (!(r.distance_min > 0) || r.distance_max < r.distance_min || r.tilt_max < r.tilt_min))
    throw std::invalid_argument("realism: camera ranges must be ordered and distances > 0");
}

// A sample frame is rendered pixel by pixel: sides and hole counts are held
// to sizes that render in seconds, not hours.
constexpr int kMaxSide = 16384;
constexpr int kMaxHoles = 1000000;

// Checks finiteness first, then signs and ranges. The 254-object limit keeps each object's id
// within its one-byte label.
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
  check_finite(c.roll_deg, "every camera value");
  if (opt.realism.enabled) check_realism(opt.realism);
}

}  // namespace

// A value outside the listed kinds falls back to "box".
const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Box: return "box";
    case Kind::Cylinder: return "cylinder";
    case Kind::Slab: return "slab";
    case Kind::Rod: return "rod";
    case Kind::Tilted: return "tilted";
    case Kind::Bottle: return "bottle";
    case Kind::Cup: return "cup";
    case Kind::Tool: return "tool";
    case Kind::Clamp: return "clamp";
    case Kind::Rounded: return "rounded";
  }
  return "box";
}

// Exact match only; on failure *kind is left unchanged.
bool kind_from_name(const std::string& name, Kind* kind) {
  for (Kind k : {Kind::Box, Kind::Cylinder, Kind::Slab, Kind::Rod, Kind::Tilted, Kind::Bottle, Kind::Cup,
                 Kind::Tool, Kind::Clamp, Kind::Rounded}) {
    if (name == kind_name(k)) {
      *kind = k;
      return true;
    }
  }
  return false;
}

const char* material_name(Material m) {
  switch (m) {
    case Material::Matte: return "matte";
    case Material::Dark: return "dark";
    case Material::Shiny: return "shiny";
  }
  return "matte";
}

// Exact match only; on failure *m is left unchanged.
bool material_from_name(const std::string& name, Material* m) {
  for (Material k : {Material::Matte, Material::Dark, Material::Shiny}) {
    if (name == material_name(k)) {
      *m = k;
      return true;
    }
  }
  return false;
}

Realism Realism::realistic() {
  Realism r;
  r.enabled = true;
  r.irregular_kinds = true;
  r.touch_rate = 0.25;
  r.free_gap = 25.0;
  r.dark_rate = 0.12;
  r.shiny_rate = 0.12;
  r.vary_camera = true;
  r.projector_baseline = 75.0;
  r.ragged_edges = 2.0;
  r.mixed_pixels = 0.3;
  r.depth_step_1m = 2.5;
  r.dropout_max = 0.25;
  r.blur = 0.12;
  return r;
}

// The fields not set here keep their defaults, including the camera intrinsics and min_gap.
SceneOptions realistic_options(std::uint64_t seed, int num_objects) {
  SceneOptions o;
  o.seed = seed;
  o.num_objects = num_objects;
  o.realism = Realism::realistic();
  o.depth_noise = 1.5;
  o.color_noise = 3.0;
  o.holes = 15;
  o.edge_dropout = 0.15;
  return o;
}

// Keeps the objects and camera pose the rendered scene stored in its options, and turns every
// sensor effect and realism off.
SceneOptions sensor_free(const Scene& scene) {
  SceneOptions o = scene.options;
  o.depth_noise = 0.0;
  o.color_noise = 0.0;
  o.holes = 0;
  o.edge_dropout = 0.0;
  o.realism = Realism{};
  // A scene that drew no objects stays empty instead of drawing random ones again.
  if (o.objects.empty()) o.num_objects = 0;
  return o;
}

// Label 0 is the table, so an id of 0 or less gives an empty mask.
cv::Mat Scene::object_mask(int id) const {
  cv::Mat m = labels == id;
  if (id <= 0) m.setTo(0);
  return m;
}

// The pixel's ray has z = 1, so the returned value is the depth along the optical axis. A ray
// parallel to the table or pointing away gives 0.
double Scene::table_depth(double u, double v) const {
  const Camera& c = options.camera;
  const cv::Vec3d ray((u - c.cx) / c.fx, (v - c.cy) / c.fy, 1.0);
  const double den = table_plane[0] * ray[0] + table_plane[1] * ray[1] + table_plane[2] * ray[2];
  if (den <= 1e-12) return 0.0;
  return table_plane[3] / den;
}

// Projects every mask pixel onto (cos a, -sin a), with image y pointing down; the width is the
// extent plus one pixel. A bar 10 pixels wide gives 10 at angle 0, and an empty mask gives 0 at
// every angle.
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
  const Realism& re = options.realism;
  if (options.objects.empty())
    scene.options.objects = re.enabled ? realistic_objects(options) : random_objects(options);
  if (re.enabled && re.vary_camera) {  // the drawn pose is kept in the scene's options
    Rng cr = stream(options.seed, kRealCamera);
    Camera& c = scene.options.camera;
    c.distance = cr.uniform(re.distance_min, re.distance_max);
    c.tilt_deg = cr.uniform(re.tilt_min, re.tilt_max);
    c.roll_deg = cr.uniform(-re.roll_max, re.roll_max);
    // Cleared so rendering these options again keeps the drawn pose instead of drawing a new one.
    scene.options.realism.vary_camera = false;
  }
  const auto& placed = scene.options.objects;
  const Camera& cam = scene.options.camera;
  const int W = cam.width, H = cam.height;

  // Camera pose.
  const double t = rad(cam.tilt_deg);
  // Image x runs along world x. Tilt 0 looks straight down (zc = (0, 0, -1)), and a positive tilt
  // turns the optical axis toward +y.
  cv::Vec3d xc(1, 0, 0), yc(0, -std::cos(t), -std::sin(t));
  const cv::Vec3d zc(0, std::sin(t), -std::cos(t));
  if (cam.roll_deg != 0.0) {  // turn the image axes about the optical axis
    const double cr = std::cos(rad(cam.roll_deg)), sr = std::sin(rad(cam.roll_deg));
    const cv::Vec3d x0 = xc, y0 = yc;
    // Roll turns the image axes about the optical axis and leaves zc unchanged.
    xc = cr * x0 + sr * y0;
    yc = -sr * x0 + cr * y0;
  }
  // The columns are the camera axes in world coordinates, so this maps camera vectors into the
  // world.
  scene.rotation = cv::Matx33d(xc[0], yc[0], zc[0], xc[1], yc[1], zc[1], xc[2], yc[2], zc[2]);
  // The camera sits back along the optical axis, which passes through the world origin. Distance
  // 700 at tilt 0 gives C = (0, 0, 700).
  const cv::Vec3d C = -cam.distance * zc;
  scene.camera_center = C;
  // Table plane z = 0 in camera coordinates: n . X = d with n = R^T e_z.
  {
    // In camera coordinates, world z = 0 satisfies n · p = -C[2]. The sign is flipped so d is
    // never negative.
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
  std::vector<double> heights(placed.size(), 0.0);
  for (size_t k = 0; k < placed.size(); ++k) {
    for (Primitive p : make_parts(placed[k], static_cast<int>(k))) {
      heights[k] = std::max(heights[k], p.height);
      p.cam_to_local = p.rot.t() * scene.rotation;
      p.origin_local = p.rot.t() * (C - p.center);
      // A cube of half side |half| around the centre bounds any orientation of the part. Its
      // projected corners, with a 2-pixel margin, give the pixels that need testing.
      const double radius = cv::norm(p.half);
      int x0 = W, y0 = H, x1 = -1, y1 = -1;
      bool behind = false;
      for (int i = 0; i < 8; ++i) {
        const cv::Vec3d corner = p.center + cv::Vec3d(i & 1 ? radius : -radius, i & 2 ? radius : -radius,
                                                      i & 4 ? radius : -radius);
        const cv::Vec3d pc = scene.rotation.t() * (corner - C);
        // A corner at or behind the camera plane cannot be projected, so the part is tested at
        // every pixel.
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
      p.pixels = behind ? cv::Rect(0, 0, W, H)
                        : (cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1) & cv::Rect(0, 0, W, H));
      prims.push_back(p);
    }
  }

  cv::Mat depth_f(H, W, CV_64F, cv::Scalar(0));
  scene.color.create(H, W, CV_8UC3);
  scene.labels = cv::Mat::zeros(H, W, CV_8U);
  // unoccluded counts every pixel whose ray meets the object, whatever lies in front. seen_at
  // stops an object with several parts from counting one pixel twice.
  std::vector<int> unoccluded(placed.size(), 0);
  std::vector<int> seen_at(placed.size(), -1);  // last pixel that counted the object
  // Realistic look: pixels whose depth the sensor cannot measure (dark or
  // mirroring surfaces), marked while rendering.
  cv::Mat lost;
  if (re.enabled) lost = cv::Mat::zeros(H, W, CV_8U);

  for (int v = 0; v < H; ++v) {
    auto* crow = scene.color.ptr<cv::Vec3b>(v);
    auto* lrow = scene.labels.ptr<uchar>(v);
    auto* drow = depth_f.ptr<double>(v);
    for (int u = 0; u < W; ++u) {
      // The ray has z = 1 in camera coordinates, so t along it is the depth along the optical
      // axis; D is the same ray in the world.
      const cv::Vec3d ray((u - cam.cx) / cam.fx, (v - cam.cy) / cam.fy, 1.0);
      const cv::Vec3d D = scene.rotation * ray;
      double best = std::numeric_limits<double>::infinity();
      int best_obj = -1;
      cv::Vec3d best_n;
      const int pixel = v * W + u;
      for (size_t k = 0; k < prims.size(); ++k) {
        const Primitive& p = prims[k];
        if (!p.pixels.contains(cv::Point(u, v))) continue;
        Hit hit;
        // Rotating into the local frame keeps lengths, so hit.t stays the camera depth for every
        // primitive.
        if (intersect(p, p.origin_local, p.cam_to_local * ray, hit)) {
          if (seen_at[p.owner] != pixel) {
            seen_at[p.owner] = pixel;
            ++unoccluded[p.owner];
          }
          if (hit.t < best) {
            best = hit.t;
            best_obj = p.owner;
            best_n = p.rot * hit.normal;
          }
        }
      }
      // The table is met only by rays pointing downward.
      double table_t = D[2] < -1e-12 ? -C[2] / D[2] : std::numeric_limits<double>::infinity();
      // An object wins a tie with the table.
      if (best_obj >= 0 && best <= table_t) {
        drow[u] = best;
        lrow[u] = static_cast<uchar>(best_obj + 1);
        if (!re.enabled) {
          crow[u] = scale_color(placed[best_obj].color, shade(best_n));
        } else {
          const Material mat = placed[best_obj].material;
          // Dark objects have their colour scaled to 0.22.
          const cv::Vec3b albedo = mat == Material::Dark ? scale_color(placed[best_obj].color, 0.22)
                                                         : placed[best_obj].color;
          cv::Vec3d c = cv::Vec3d(albedo[0], albedo[1], albedo[2]) * shade(best_n);
          if (mat == Material::Shiny) {
            // Half vector between the light and the direction back to the camera; the 30th power
            // keeps the highlight small.
            const cv::Vec3d half = cv::normalize(kLight - cv::normalize(D));
            const double spec = std::pow(std::max(0.0, best_n.dot(half)), 30.0);
            c += cv::Vec3d(230, 230, 230) * spec;
            if (spec > 0.08) lost.at<uchar>(v, u) = 1;  // the pattern drowns in the highlight
          }
          crow[u] = clamp_add(c);
          if (mat == Material::Dark) lost.at<uchar>(v, u) = 2;  // thinned out below
        }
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

  if (re.enabled) {
    Rng rs = stream(options.seed, kRealSensor);
    // Dark surfaces return too little of the pattern: about half of them
    // loses its depth, in patches.
    const cv::Mat patchy = value_noise(W, H, 7.0, rs);
    // Shadows: surface points the projector, beside the camera, cannot see.
    const cv::Vec3d P = C + re.projector_baseline * xc;
    // Resolves the dark marks into lost or kept, then marks shadowed pixels as lost.
    for (int v = 0; v < H; ++v)
      for (int u = 0; u < W; ++u) {
        uchar& l = lost.at<uchar>(v, u);
        if (l == 2) l = patchy.at<double>(v, u) > -0.1 ? 1 : 0;
        const double z = depth_f.at<double>(v, u);
        // Pixels already lost, without depth, or rendered with no projector baseline skip the
        // shadow test.
        if (l || z <= 0 || re.projector_baseline <= 0) continue;
        // Rebuilds the world surface point from its depth along the pixel's ray.
        const cv::Vec3d X = C + z * (scene.rotation * cv::Vec3d((u - cam.cx) / cam.fx, (v - cam.cy) / cam.fy, 1.0));
        if (in_shadow(prims, X, P)) l = 1;
      }
    if (re.ragged_edges > 0 || re.mixed_pixels > 0) {
      Rng er = stream(options.seed, kRealEdges);
      ragged_depth(depth_f, re.ragged_edges, re.mixed_pixels, er);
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
          // A pixel is an edge when any 4-neighbour differs by more than 15 mm, including a
          // neighbour with no depth.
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
        // The standard deviation grows with the square of the depth in metres: depth_noise 1.5 at
        // 2 m gives 6 mm.
        const double s = options.depth_noise * (z / 1000.0) * (z / 1000.0);
        z += s * dn.normal();
      }
      // The dropout draw is made only for edge pixels with depth, from the same stream as the
      // noise.
      if (z > 0 && options.edge_dropout > 0 && edges.at<uchar>(v, u) && dn.uniform() < options.edge_dropout)
        z = 0;
      if (re.enabled && re.depth_step_1m > 0 && z > 0) {
        // steps even in inverse depth (disparity): step_1m at 1 m, growing with depth squared
        const double dw = re.depth_step_1m * 1e-6;
        // With step_1m 2.5, 1000 mm gives q = 400 and the next level, 401, gives about 997.5 mm.
        // At 2 m the step is four times larger.
        const double q = std::round(1.0 / (z * dw));
        z = q > 0 ? 1.0 / (q * dw) : 0.0;
      }
      const double r = std::round(z);
      // Depths that round outside 1 .. 65535 are stored as 0, meaning missing.
      scene.depth.at<uint16_t>(v, u) = (r >= 1.0 && r <= 65535.0) ? static_cast<uint16_t>(r) : 0;
    }
  if (re.enabled) {
    // Lost pixels are cleared after quantisation, so their stored value is 0.
    scene.depth.setTo(0, lost);
    if (re.dropout_max > 0) {  // large patches without depth (interference, far or slanted surfaces)
      Rng dr = stream(options.seed, kRealDropout);
      const double share = dr.uniform(0.0, re.dropout_max);
      // The share is drawn in 0 .. dropout_max, and coarse noise (40-pixel lattice) makes the
      // missing depth form large patches.
      scene.depth.setTo(0, top_share(value_noise(W, H, 40.0, dr), share));
    }
  }
  if (options.holes > 0) {
    Rng hr = stream(options.seed, kHoles);
    for (int i = 0; i < options.holes; ++i) {
      // Each hole is a disc of radius 1 .. 3.5 pixels, clipped to the image.
      const double cx = hr.uniform(0, W), cy = hr.uniform(0, H), r = hr.uniform(1.0, 3.5);
      for (int v = std::max(0, int(cy - r)); v <= std::min(H - 1, int(cy + r)); ++v)
        for (int u = std::max(0, int(cx - r)); u <= std::min(W - 1, int(cx + r)); ++u)
          if ((u - cx) * (u - cx) + (v - cy) * (v - cy) <= r * r) scene.depth.at<uint16_t>(v, u) = 0;
    }
  }
  if (re.enabled && re.blur > 0) {  // the lens blurs the outlines into mixed colours
    const cv::Mat src = scene.color.clone();
    for (int v = 0; v < H; ++v)
      for (int u = 0; u < W; ++u) {
        // The centre keeps weight 1 - 4 blur and each 4-neighbour gets blur, so the weights sum to
        // 1. Border pixels repeat the edge.
        cv::Vec3d acc = cv::Vec3d(src.at<cv::Vec3b>(v, u)) * (1.0 - 4.0 * re.blur);
        const int nb[4][2] = {{0, 1}, {0, -1}, {1, 0}, {-1, 0}};
        for (const auto& o : nb) {
          const int vv = std::clamp(v + o[0], 0, H - 1), uu = std::clamp(u + o[1], 0, W - 1);
          acc += cv::Vec3d(src.at<cv::Vec3b>(vv, uu)) * re.blur;
        }
        scene.color.at<cv::Vec3b>(v, u) = clamp_add(acc);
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

  // The share of pixels without depth after every effect.
  scene.depth_missing = double(cv::countNonZero(scene.depth == 0)) / (double(W) * H);

  // Ground truth per object.
  std::vector<double> angles;
  // 12 reported angles every 15 degrees; the extremes are searched over all 180 whole degrees.
  for (int a = 0; a < 180; a += 15) angles.push_back(a);
  std::vector<double> all_angles;
  for (int a = 0; a < 180; ++a) all_angles.push_back(a);
  for (size_t k = 0; k < placed.size(); ++k) {
    ObjectTruth truth;
    truth.id = static_cast<int>(k) + 1;
    truth.object = placed[k];
    const cv::Mat mask = scene.object_mask(truth.id);
    truth.area = cv::countNonZero(mask);
    truth.unoccluded_area = unoccluded[k];
    // The labelled area over the pixels whose rays meet the object: 800 of 1000 gives 0.8.
    truth.visible_fraction = unoccluded[k] > 0 ? double(truth.area) / unoccluded[k] : 0.0;
    truth.height = heights[k];
    if (truth.area > 0) {
      truth.box = cv::boundingRect(mask);
      const cv::Moments m = cv::moments(mask, true);
      truth.centroid = {m.m10 / m.m00, m.m01 / m.m00};
      // br() is exclusive, so a box reaching the last column has br().x == W.
      truth.touches_border = truth.box.x == 0 || truth.box.y == 0 || truth.box.br().x == W ||
                             truth.box.br().y == H;
      truth.widths = mask_widths(mask, angles);
      const auto all = mask_widths(mask, all_angles);
      truth.min_width = *std::min_element(all.begin(), all.end(),
                                          [](const Width& a, const Width& b) { return a.width < b.width; });
      truth.max_width = *std::max_element(all.begin(), all.end(),
                                          [](const Width& a, const Width& b) { return a.width < b.width; });
    }
    // Standing needs at least 10 mm of height, 200 pixels, 90 % visibility and no contact with the
    // border.
    truth.standing = truth.height >= 10.0 && truth.area >= 200 && truth.visible_fraction >= 0.9 &&
                     !truth.touches_border;
    if (truth.area > 0) {
      // The box is grown 3 pixels on each side and clipped. The 7 x 7 dilation reaches 3 pixels
      // around the object, and any other label there spoils free_standing.
      const cv::Rect around = (truth.box + cv::Size(6, 6) - cv::Point(3, 3)) & cv::Rect(0, 0, W, H);
      cv::Mat near;
      cv::dilate(mask(around), near, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(7, 7)));
      const cv::Mat others = (scene.labels(around) != 0) & (scene.labels(around) != truth.id);
      truth.free_standing = truth.standing && cv::countNonZero(near & others) == 0;
      // The share of the object's own pixels that ended without depth.
      truth.depth_missing = double(cv::countNonZero(mask & (scene.depth == 0))) / truth.area;
    }
    scene.objects.push_back(truth);
  }
  return scene;
}

namespace {

std::string num(double v) {
  // JSON has no NaN or infinity, so these become null; other values are written with 10
  // significant digits.
  if (!std::isfinite(v)) return "null";
  std::ostringstream s;
  s << std::setprecision(10) << v;
  return s.str();
}

}  // namespace

// Writes the JSON by hand. The box is written as x0, y0, x1, y1, with x1 and y1 one past the last
// pixel.
std::string truth_json(const Scene& scene) {
  const auto& o = scene.options;
  const auto& c = o.camera;
  std::ostringstream j;
  j << "{\n";
  j << "  \"depth_unit\": \"mm\",\n";
  j << "  \"image_size\": [" << c.width << ", " << c.height << "],\n";
  j << "  \"camera\": {\"fx\": " << num(c.fx) << ", \"fy\": " << num(c.fy) << ", \"cx\": " << num(c.cx)
    << ", \"cy\": " << num(c.cy) << ", \"distance\": " << num(c.distance) << ", \"tilt_deg\": " << num(c.tilt_deg)
    << ", \"roll_deg\": " << num(c.roll_deg) << "},\n";
  j << "  \"table_plane\": [" << num(scene.table_plane[0]) << ", " << num(scene.table_plane[1]) << ", "
    << num(scene.table_plane[2]) << ", " << num(scene.table_plane[3]) << "],\n";
  j << "  \"options\": {\"seed\": " << o.seed << ", \"depth_noise\": " << num(o.depth_noise)
    << ", \"color_noise\": " << num(o.color_noise) << ", \"holes\": " << o.holes
    << ", \"edge_dropout\": " << num(o.edge_dropout) << ", \"realistic\": " << (o.realism.enabled ? "true" : "false")
    << "},\n";
  j << "  \"depth_missing\": " << num(scene.depth_missing) << ",\n";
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
      << ", \"standing\": " << (t.standing ? "true" : "false")
      << ", \"free_standing\": " << (t.free_standing ? "true" : "false") << ", \"material\": \""
      << material_name(s.material) << "\", \"depth_missing\": " << num(t.depth_missing) << ",\n     \"widths\": [";
    for (size_t k = 0; k < t.widths.size(); ++k)
      j << (k ? ", " : "") << "[" << num(t.widths[k].angle) << ", " << num(t.widths[k].width) << "]";
    j << "], \"min_width\": [" << num(t.min_width.angle) << ", " << num(t.min_width.width) << "]"
      << ", \"max_width\": [" << num(t.max_width.angle) << ", " << num(t.max_width.width) << "]}";
  }
  // An empty object list closes on the same line as its opening bracket.
  j << (scene.objects.empty() ? "]\n" : "\n  ]\n") << "}\n";
  return j.str();
}

// Writes the three PNGs at the highest compression. An OpenCV exception returns false before the
// JSON is written; otherwise the result is true only when every image write and the JSON write
// succeeded.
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
