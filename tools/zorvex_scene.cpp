// zorvex_scene: renders one sample scene and writes its colour, depth, label
// images and ground truth.
//
//   zorvex_scene [--seed N] [--objects N] [--object SPEC]... [--depth-noise MM]
//                [--color-noise S] [--holes N] [--edge-dropout P] [--min-gap MM]
//                [--realistic 0|1] [--out DIR] [--name NAME]
//
// SPEC is kind,x,y,yaw,size_x,size_y,size_z[,tilt] with kind one of box,
// cylinder, slab, rod, tilted, bottle, cup, tool, clamp, rounded (mm and
// degrees, see scenes/scenes.h); given objects replace the random ones.
// --realistic 1 renders the frame as a structured-light sensor sees it
// (scenes::realistic_options; the noise options given before or after it
// still set their own levels). Files: DIR/NAME_color.png,
// NAME_depth.png (16-bit mm), NAME_labels.png, NAME_truth.json.
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/image_io.h"
#include "scenes/scenes.h"

using namespace zorvex;

namespace {

int usage(const std::string& why) {
  std::cerr << "zorvex_scene: " << why << "\n"
            << "usage: zorvex_scene [--seed N] [--objects N] [--object kind,x,y,yaw,sx,sy,sz[,tilt]]...\n"
            << "                    [--depth-noise MM] [--color-noise S] [--holes N] [--edge-dropout P]\n"
            << "                    [--min-gap MM] [--realistic 0|1] [--out DIR] [--name NAME]\n";
  return 2;
}

bool parse_number(const std::string& text, double* out) {
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return !text.empty() && end && *end == '\0';
}

bool parse_object(const std::string& text, scenes::SceneObject* o) {
  std::vector<std::string> parts;
  std::stringstream ss(text);
  for (std::string p; std::getline(ss, p, ',');) parts.push_back(p);
  if (parts.size() != 7 && parts.size() != 8) return false;
  if (!scenes::kind_from_name(parts[0], &o->kind)) return false;
  double v[7] = {0, 0, 0, 0, 0, 0, 0};
  for (size_t i = 1; i < parts.size(); ++i)
    if (!parse_number(parts[i], &v[i - 1])) return false;
  o->x = v[0];
  o->y = v[1];
  o->yaw_deg = v[2];
  o->size = {v[3], v[4], v[5]};
  o->tilt_deg = v[6];
  static const cv::Vec3b colors[] = {{40, 40, 200}, {60, 170, 50},   {190, 90, 30}, {40, 200, 220},
                                     {150, 50, 130}, {30, 120, 230}, {200, 190, 40}, {170, 60, 200}};
  static int next = 0;
  o->color = colors[next++ % 8];
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  scenes::SceneOptions opt;
  std::string out = ".", name = "scene";
  // Noise levels given on the command line win over the realistic ones.
  std::optional<double> depth_noise, color_noise, holes, edge_dropout;
  bool realistic = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      usage("renders a sample RGB-D scene");
      return 0;
    }
    if (i + 1 >= argc) return usage("missing value after " + a);
    const std::string val = argv[++i];
    double d = 0;
    if (a == "--out") {
      out = val;
    } else if (a == "--name") {
      name = val;
    } else if (a == "--object") {
      scenes::SceneObject o;
      if (!parse_object(val, &o)) return usage("bad object '" + val + "'");
      opt.objects.push_back(o);
    } else if (!parse_number(val, &d)) {
      return usage("bad number '" + val + "' for " + a);
    } else if (a == "--seed") {
      if (d < 0) return usage("--seed must be >= 0");
      opt.seed = static_cast<std::uint64_t>(d);
    } else if (a == "--objects") {
      opt.num_objects = static_cast<int>(d);
    } else if (a == "--depth-noise") {
      depth_noise = d;
    } else if (a == "--color-noise") {
      color_noise = d;
    } else if (a == "--holes") {
      holes = d;
    } else if (a == "--edge-dropout") {
      edge_dropout = d;
    } else if (a == "--realistic") {
      if (d != 0 && d != 1) return usage("--realistic takes 0 or 1");
      realistic = d == 1;
    } else if (a == "--min-gap") {
      opt.min_gap = d;
    } else {
      return usage("unknown option " + a);
    }
  }
  if (realistic) {
    scenes::SceneOptions r = scenes::realistic_options(opt.seed, opt.num_objects);
    r.objects = opt.objects;
    r.min_gap = opt.min_gap;
    opt = r;
  }
  if (depth_noise) opt.depth_noise = *depth_noise;
  if (color_noise) opt.color_noise = *color_noise;
  if (holes) opt.holes = static_cast<int>(*holes);
  if (edge_dropout) opt.edge_dropout = *edge_dropout;
  try {
    const scenes::Scene scene = scenes::make_scene(opt);
    if (!scenes::write_scene(scene, out, name)) {
      std::cerr << "zorvex_scene: could not write the files into " << out << "\n";
      return 1;
    }
    std::cout << join_path(out, name) << ": " << scene.objects.size() << " objects\n";
    for (const auto& t : scene.objects)
      std::cout << "  " << t.id << " " << scenes::kind_name(t.object.kind) << " bbox [" << t.box.x << ", "
                << t.box.y << ", " << t.box.br().x << ", " << t.box.br().y << "] area " << t.area
                << " height " << t.height << " mm, width " << t.min_width.width << ".." << t.max_width.width
                << " px" << (t.standing ? "" : " (not standing)")
                << (t.standing && !t.free_standing ? " (touching)" : "") << "\n";
    std::cout << "  depth missing on " << static_cast<int>(std::lround(scene.depth_missing * 100)) << "% of the frame\n";
  } catch (const std::exception& e) {
    std::cerr << "zorvex_scene: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
