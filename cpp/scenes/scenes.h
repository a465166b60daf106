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
//
// Realistic frames (SceneOptions::realism, realistic_options()): irregular
// objects, touching ones, a camera pose drawn per frame and the look of a
// structured-light sensor (ragged depth outlines, quantised depth, projector
// shadows, dark and shiny surfaces without depth, patches of lost depth).
// The ground truth stays the exact geometry. With realism off (the default)
// the frames are those of the clean generator, bit for bit.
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
  double roll_deg = 0.0;    // turn of the camera about its optical axis (the table slants sideways)
};

// Object kinds. All of them rest on the table.
//   Box:      upright cuboid, size = (length x, width y, height z)
//   Cylinder: upright cylinder, size = (diameter, diameter, height)
//   Slab:     thin upright cuboid (a book on its edge), size as Box
//   Rod:      cylinder lying on its side along its x axis, size = (length, diameter, diameter)
//   Tilted:   cuboid leaning by `tilt_deg` about its own x axis, size as Box
// Irregular outlines (several parts under one label):
//   Bottle:   upright body, a tapered shoulder and a narrow neck, size = (diameter, diameter, height)
//   Cup:      upright tapered cylinder, size = (top diameter, bottom diameter, height)
//   Tool:     lying tool along its x axis: a round handle over the first 55% of
//             its length and a thin shaft with a flat tip beyond,
//             size = (length, handle diameter, handle diameter)
//   Clamp:    flat U shape: a bar along x with a jaw at each end reaching
//             along y, size = (length, reach, thickness)
//   Rounded:  upright box with rounded corners (radius 30% of the shorter
//             side), size as Box
enum class Kind { Box, Cylinder, Slab, Rod, Tilted, Bottle, Cup, Tool, Clamp, Rounded };

const char* kind_name(Kind kind);
// False when `name` is none of "box", "cylinder", "slab", "rod", "tilted",
// "bottle", "cup", "tool", "clamp", "rounded".
bool kind_from_name(const std::string& name, Kind* kind);

// Surface look of an object under the sensor.
//   Matte: depth everywhere the projector reaches.
//   Dark:  a dark albedo that returns too little light: depth drops out in
//          large patches over the object.
//   Shiny: a specular highlight (nearly white in colour) where the surface
//          mirrors the light toward the camera; no depth there.
enum class Material { Matte, Dark, Shiny };
const char* material_name(Material m);
bool material_from_name(const std::string& name, Material* m);

struct SceneObject {
  Kind kind = Kind::Box;
  double x = 0.0;        // mm, table position of the object's centre
  double y = 0.0;        // mm
  double yaw_deg = 0.0;  // turn about the table normal
  double tilt_deg = 0.0; // lean about the object's own x axis (Tilted only)
  cv::Vec3d size{60.0, 40.0, 50.0};  // mm, see Kind
  cv::Vec3b color{40, 40, 200};      // BGR albedo
  Material material = Material::Matte;  // only the realistic sensor looks at it
};

// What makes a frame look like one of a real structured-light sensor. Every
// effect is off in a default-made Realism (the clean frames); realistic()
// gives the set the sample frames real1..3 and the evaluation use. The
// geometric parts (random kinds, touching objects, camera pose) change the
// scene; the sensor parts only its colour and depth images, never the ground
// truth, which stays the exact geometry.
struct Realism {
  bool enabled = false;  // master switch: false leaves the clean generator untouched

  // Scene (used when the objects are drawn at random).
  bool irregular_kinds = false;  // bottles, cups, tools, clamps, rounded boxes among the objects
  double touch_rate = 0.0;       // share of objects put against an earlier one (touching)
  double free_gap = 25.0;        // mm between the footprints of the other objects
  double dark_rate = 0.0;        // share of dark objects
  double shiny_rate = 0.0;       // share of shiny objects
  // Camera pose drawn per scene (a table seen at any slant and turn):
  // distance, tilt and roll about the optical axis uniform in these ranges.
  bool vary_camera = false;
  double distance_min = 620.0, distance_max = 900.0;  // mm
  double tilt_min = 5.0, tilt_max = 35.0;            // degrees
  double roll_max = 20.0;                             // degrees, either way

  // Sensor.
  double projector_baseline = 0.0;  // mm along the camera's x axis; > 0: shadows beside tall objects lose depth
  double ragged_edges = 0.0;        // px: depth outlines wander by up to this much (0: straight)
  double mixed_pixels = 0.0;        // share of depth-edge pixels holding a value between both sides
  double depth_step_1m = 0.0;       // mm: depth quantisation step at 1 m, growing with depth squared
  double dropout_max = 0.0;         // up to this share of the frame loses depth in large patches
  double blur = 0.0;                // colour blur (weight of the 4 neighbours, 0..0.2)

  // The realistic defaults.
  static Realism realistic();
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
  Realism realism;  // off: the clean frames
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
  // Standing, and no other object's pixel within 3 pixels of its own: an
  // object with free space around it in the picture.
  bool free_standing = false;
  double depth_missing = 0.0;  // share of its visible pixels without depth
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
  double depth_missing = 0.0; // share of the frame without depth

  // Full-frame mask of one object: 255 on its visible pixels.
  cv::Mat object_mask(int id) const;
  // Depth (mm, not rounded) of the bare table seen at pixel (column, row).
  double table_depth(double u, double v) const;
};

// Renders the scene; throws std::invalid_argument for a camera without
// pixels, more than 254 objects, or an object size that is not positive.
Scene make_scene(const SceneOptions& options);

// Options of a realistic frame: Realism::realistic() and the sensor noise of
// a structured-light camera (depth noise 1.5 mm at 1 m, colour noise 3, 15
// small holes, 15% dropout at depth edges); everything else as default-made.
SceneOptions realistic_options(std::uint64_t seed, int num_objects = 6);

// The same scene without any sensor effect: the placed objects, the camera
// pose the scene drew and no noise, holes or realism sensor effects. Its
// depth is the exact geometry (rounded to the millimetre).
SceneOptions sensor_free(const Scene& scene);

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
