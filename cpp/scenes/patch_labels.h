#pragma once
// Labelled training patches of the grip and suction classifiers, cut from
// generated scenes and labelled from the scenes' own geometry.
//
// Suction: a cup of radius cup_radius_mm centred on a pixel holds when every
// pixel of its disc sees one surface (one object, or the table), has depth,
// and the disc's 3-D points lie within max_residual_mm of their best plane.
//
// Grip: a band across a plate gap, as the edge-pair search cuts it from a
// frame turned so that the plates close along its rows: rows y - r .. y + r,
// columns x_left - (m - 1) .. x_right + (m - 1) (m the plate margin; x_left
// and x_right the gap's edge columns). It is a grip when the gap spans the
// object under its middle with free space on both sides: that object shows
// in every band row and nowhere on those rows outside x_left - 1 .. x_right + 1,
// no other object enters the band, each end zone keeps at least one column of
// bare table beside the edge column (m >= 3), and the band lies wholly inside
// the turned picture.
//
// The patches are the classifier arrays the detectors make: the window cut
// from the frame, resized to the classifier size, then frame.array(...).
#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "scenes/scenes.h"

namespace zorvex::patches {

struct SuctionRule {
  double cup_radius_mm = 10.0;
  double max_residual_mm = 1.0;
};

// Whether a cup centred on (u, v) holds, from the noise-free scene.
bool suction_label(const scenes::Scene& clean, int u, int v, const SuctionRule& rule = {});

struct GripBand {
  int row = 0, x_left = 0, x_right = 0;
  int half_height = 2;  // r: the band has 2r + 1 rows
  int margin = 3;       // m
  int left() const { return x_left - (margin - 1); }
  int right() const { return x_right + (margin - 1); }  // inclusive
};

// Whether the band is a grip, on a label image (0 table, k object k) and a
// mask of the pixels that lie inside the turned picture (non-zero).
bool grip_label(const cv::Mat& labels, const cv::Mat& inside, const GripBand& band);

struct PatchSetOptions {
  std::uint64_t seed = 1;
  int scenes = 200;
  int test_every = 5;         // scene i is held out when i % test_every == test_every - 1
  int per_class = 30;         // positives and negatives per scene and task
  int size = 32;              // classifier patch side
  std::vector<int> suction_windows{32, 40, 48, 64};
  SuctionRule suction;
  // Every realistic_every-th scene (scene i when i % realistic_every ==
  // realistic_every - 1; 0: none, 1: all) is a realistic frame
  // (scenes::realistic_options: irregular and touching objects, camera
  // poses, ragged and lost depth) instead of a clean one with light noise;
  // the labels still come from the exact geometry.
  int realistic_every = 0;
};

struct PatchSetCounts {
  std::int64_t suction[2][2] = {{0, 0}, {0, 0}};  // [split test?][positive?]
  std::int64_t grip[2][2] = {{0, 0}, {0, 0}};
};

// Generates both patch sets under <root>/suction/{train,test}/{background,suction}
// and <root>/grip/{train,test}/{background,grip}. Suction patches are
// 3-channel surface normals (array(get_rgb=False, get_depth=True,
// depth2norm=True)); grip patches 1-channel depth (array(get_rgb=False,
// get_depth=True, depth2norm=False)) of frames whose depth range varies from
// scene to scene. `progress` (may be empty) receives one line per scene.
PatchSetCounts make_patch_sets(const std::string& root, const PatchSetOptions& options,
                               void (*progress)(const std::string&) = nullptr);

}  // namespace zorvex::patches
