#pragma once
// Sample scene generator: renders a table with boxes, cylinders and a few thin
// or tilted objects as one RGB-D frame, together with its ground truth.
//
// Everything is deterministic: the same options (seed included) give the same
// images, bit for bit, on every run. The random numbers come from our own
// generator (xoshiro256**) and our own normal sampler, not from the standard
// library's distributions, whose algorithms differ between implementations.
//
// World frame: millimetres, the table top is the plane z = 0, x points right
// in the picture, y away from the camera, z up. Objects stand on the table.
//
// Camera: a pinhole camera looking down at the table point (0, 0, 0) from
// `distance` mm, its optical axis tilted `tilt_deg` from the table normal
// toward the viewer. Default intrinsics are those of a common 640x480 RGB-D
// sensor: fx = fy = 615 px, principal point (319.5, 239.5) (the image centre;
// pixel centres at whole coordinates), no lens distortion. Camera axes: x right,
// y down, z forward; a pixel (u, v) = (column, row) sees the ray
// ((u - cx) / fx, (v - cy) / fy, 1) and its depth is the z of the hit point.
//
// Images: colour 8-bit BGR (Lambertian shading under one directional light
// plus ambient, no shadows); depth 16-bit, millimetres, 0 = missing sample;
// labels 8-bit, 0 = table, k = object with id k (ids 1, 2, ... in object order).
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace zorvex::scenes {

struct Camera {
  int width = 640;
  int height = 480;
  double fx = 615.0;
  double fy = 615.0;
  double cx = 319.5;
  double cy = 239.5;
  double distance = 720.0;  // mm, camera centre to the look-at point on the table
  double tilt_deg = 25.0;   // angle between the optical axis and the table normal
};

// Object kinds. All of them rest on the table.
//   Box:      upright cuboid, size = (length x, width y, height z)
//   Cylinder: upright cylinder, size = (diameter, diameter, height)
//   Slab:     thin upright cuboid (a book on its edge), size as Box
//   Rod:      cylinder lying on its side along its x axis, size = (length, diameter, diameter)
//   Tilted:   cuboid leaning by `tilt_deg` about its own x axis, size as Box
enum class Kind { Box, Cylinder, Slab, Rod, Tilted };

const char* kind_name(Kind kind);
// False when `name` is none of "box", "cylinder", "slab", "rod", "tilted".
bool kind_from_name(const std::string& name, Kind* kind);

struct SceneObject {
  Kind kind = Kind::Box;
  double x = 0.0;        // mm, table position of the object's centre
  double y = 0.0;        // mm
  double yaw_deg = 0.0;  // turn about the table normal
  double tilt_deg = 0.0; // lean about the object's own x axis (Tilted only)
  cv::Vec3d size{60.0, 40.0, 50.0};  // mm, see Kind
  cv::Vec3b color{40, 40, 200};      // BGR albedo
};

struct SceneOptions {
  std::uint64_t seed = 0;
  // Random objects placed apart from each other (a gap of at least
  // `min_gap` mm between their bounding circles) when `objects` is empty;
  // 0 gives an empty table.
  int num_objects = 5;
  double min_gap = 25.0;
  // Explicit objects (used as given, overlaps included) instead of random ones.
  std::vector<SceneObject> objects;
  // Sensor effects, all off by default.
  double depth_noise = 0.0;   // mm standard deviation at 1 m; grows with depth squared
  double color_noise = 0.0;   // standard deviation of the 8-bit colour values
  int holes = 0;              // missing-depth blobs (2 to 7 px across) at random places
  double edge_dropout = 0.0;  // chance that a pixel at a depth edge loses its depth
  Camera camera;
  cv::Vec3b table_color{150, 168, 182};  // BGR albedo of the table top
};

// Width of an object's visible pixels across a direction: the caliper extent
// (in pixels, counting both end pixels) of the mask along the unit vector
// (cos a, -sin a) in (column, row) coordinates, i.e. `angle` measured
// counter-clockwise on screen from the column axis. A parallel gripper whose
// plates close along that direction must open at least this wide to span the
// object.
struct Width {
  double angle = 0.0;
  double width = 0.0;
};

struct ObjectTruth {
  int id = 0;          // label value in Scene::labels
  SceneObject object;    // as placed
  cv::Rect box;        // bounding box of the visible pixels (empty when none)
  int area = 0;        // visible pixels
  int unoccluded_area = 0;  // pixels whose ray meets the object at all
  double visible_fraction = 0.0;
  double height = 0.0;      // mm, highest point above the table
  cv::Point2d centroid;     // (column, row) mean of the visible pixels
  bool touches_border = false;
  // On the table, at least 10 mm high, at least 200 visible pixels, at least
  // 90% visible and clear of the image border: an object every detector
  // should find as one instance.
  bool standing = false;
  std::vector<Width> widths;  // at 0, 15, ..., 165 degrees
  Width min_width;            // over whole degrees 0..179
  Width max_width;
};

struct Scene {
  cv::Mat color;   // CV_8UC3, BGR
  cv::Mat depth;   // CV_16UC1, mm, 0 = missing
  cv::Mat labels;  // CV_8UC1, 0 = table, k = object id k
  std::vector<ObjectTruth> objects;
  SceneOptions options;       // objects filled in with the placed ones
  cv::Vec4d table_plane;      // camera frame: n . X = d, n unit (a, b, c, d)
  cv::Matx33d rotation;       // camera-to-world rotation (columns: camera axes in the world)
  cv::Vec3d camera_center;    // world position of the camera, mm

  // Full-frame mask of one object: 255 on its visible pixels.
  cv::Mat object_mask(int id) const;
  // Depth (mm, not rounded) of the bare table seen at pixel (column, row).
  double table_depth(double u, double v) const;
};

// Renders the scene; throws std::invalid_argument for a camera without
// pixels, more than 254 objects, or an object size that is not positive.
Scene make_scene(const SceneOptions& options);

// Caliper widths of a binary mask (any non-zero pixel counts).
std::vector<Width> mask_widths(const cv::Mat& mask, const std::vector<double>& angles);

// The ground truth as JSON text: camera, table plane, options and per object
// id, kind, pose, size, colour, box [x1, y1, x2, y2] (x2, y2 exclusive), area,
// visibility, height, centroid, standing, widths.
std::string truth_json(const Scene& scene);

// Writes <name>_color.png, <name>_depth.png (16-bit), <name>_labels.png and
// <name>_truth.json into `folder` (which must exist). `name` must stay inside
// the folder (std::invalid_argument otherwise). False when a file fails.
bool write_scene(const Scene& scene, const std::string& folder, const std::string& name);

}  // namespace zorvex::scenes
