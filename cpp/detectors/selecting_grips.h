#pragma once
// What the selecting ("ladrune") and cropping ("quensa") multi-pose grip
// detectors share: their region search, which keeps up to `npose` grips
// across one region mask; the candidate collection over every detected
// region of a frame; and the choice of one grip per frame by nearness to the
// workspace centre and freedom of its plates.
//
// The region search is the shared gap search (search/region_search.h)
// configured with `npose` slots, `dy` stripes and the 255-only size gate;
// points are turned back about the padded square's middle pixel and come out
// as whole pixels of the frame: the box origin and the crop origin added.
//
// Parameters are read from the caller's set by key where they are first used;
// the collection and the frame roads write `out_steps` (when step images are
// on and the key is missing), `have_depth` and `wcenter` into it. Every
// function may run with the host's interpreter lock released; the hooks that
// read host objects take the lock themselves.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/params.h"
#include "search/region_detector.h"
#include "search/region_search.h"

namespace zorvex::selecting {

// (x_c, y_c, width, grip_h, angle): centre column and row in frame pixels,
// plate distance, plate height as the parameter set holds it, angle in
// degrees (a whole number when angle_step is one).
struct GripPose {
  double x_c = 0;
  double y_c = 0;
  int width = 0;
  std::int64_t grip_h = 0;
  bool grip_h_is_int = true;  // false: grip_h was given as a whole real number
  double angle = 0;
  bool angle_is_int = true;
};

// One grip of a region: its pose, its rectangle (top-left, bottom-left,
// bottom-right, top-right of the turned square) and its two plate points,
// all (row, column) in whole frame pixels.
struct RegionGrip {
  GripPose pose;
  std::array<search::PointD, 4> rect{};
  std::array<search::PointD, 2> plates{};
};

// Searches one region. `in_mask`: 8-bit, one channel, 255 on the region (an
// empty mask finds nothing). `ind`: the text that names the step images
// ("<ind>_..."). `box_org`: (row, column) of the mask's pixel (0, 0) in the
// picture searched; `crop`: (top, left) of that picture in the frame.
// Keys: show_steps, out_steps (only with show_steps; no default here),
// min_size, max_size, check_size, close_size, angle_step, npose, grip_h, dy,
// grip_w_min, grip_w_max, marker_size, marker_thick, center_prior,
// grip_d_sigma, grip_w_margin. Empty result: the region was removed by the
// size gate or holds no gap.
std::vector<RegionGrip> find_grip_loc(const Params& args, const cv::Mat& in_mask,
                                      const std::string& ind, search::PointD box_org,
                                      search::PointD crop = {});

// ---- choosing one grip -------------------------------------------------------------------

struct Selection {
  std::int64_t best = 0;
  std::vector<std::int64_t> top_n;    // pose indices by descending score, at most top_n of them
  std::vector<std::int64_t> removes;  // poses whose plates touch the foreground, ascending
};

// Scores every pose 1 / (1 + d), d the distance of its centre (x_c, y_c) from
// args['wcenter'] (row, column), cut to a thousandth when a non-zero pixel of
// `fg_mask` (8-bit, one channel) lies in the square of half side nb_radius
// around one of its plate points (row, column); only pixels inside the mask
// count, and a plate point that is no whole pixel probes none. Ranked by
// descending score, the later pose first among equal scores.
// Keys: wcenter, nb_radius, top_n. ValueError for a negative nb_radius or
// top_n; IndexError for no pose or fewer plate entries than poses (entries
// past the last pose are ignored).
Selection select_pose(const Params& args, const std::vector<std::array<double, 2>>& centers,
                      const cv::Mat& fg_mask,
                      const std::vector<std::vector<search::PointD>>& plates);

// select_pose over the grips' centres and plate points (`fg_mask` in frame
// pixels); have_depth is read back as the roads do (the depth is not used).
Selection choose(Params& args, const std::vector<RegionGrip>& grips, const cv::Mat& fg_mask);

// What a frame road returns.
struct PoseResult {
  cv::Mat im;                     // the drawing
  std::vector<RegionGrip> grips;  // every candidate
  bool found = false;             // false: no candidate, nothing chosen
  Selection selection;
  std::array<int, 4> crop_rect{};  // the workspace of the frame
};

// ---- the candidate collection -----------------------------------------------------------

// The instance detections in the per-class form, read through the host.
struct ClassEntry {
  // CV_64F, rows of (x1, y1, x2, y2, ..., score); fewer than 5 columns: rows
  // that hold no box (refused when a row of a class not skipped is visited).
  cv::Mat boxes;
  // Mask i of the class (8-bit, one channel; 255 marks the object). Called
  // only for a row that gets as far as its mask.
  std::function<cv::Mat(int i)> mask;
};
struct DetectionSource {
  std::function<void()> open;                    // takes "boxes", then "masks"
  std::function<ClassEntry(size_t j)> entry;     // class j (IndexError when missing)
};

// The selecting detector searches the frame: boxes out of the workspace are
// removed and the others cut to it. The cropping detector searches the frame
// cut to its workspace: boxes move into the cut, are not gated by the
// workspace, and are marked, painted and searched only where they lie inside
// the cut (the mask handed to the search is clipped to it).
enum class Collect { Selecting, Cropping };

// A region search put in the detector's own place (by a host): handed the
// region mask (8-bit, 255 on the region), the running region number and the
// (row, column) of the mask's pixel (0, 0) in the picture searched; returns
// the region's grips in frame pixels, none when it found no grip.
using RegionSearch =
    std::function<std::vector<RegionGrip>(const cv::Mat& mask, std::int64_t ind, search::PointD box_org)>;

struct Candidates {
  cv::Mat im;                     // the annotated copy of the picture searched
  std::vector<RegionGrip> grips;  // frame pixels, region after region
  cv::Mat fg_mask;                // picture-sized, 255 on the regions searched
};

// `org_im`: 8-bit BGR picture searched (refused as "im" when it is not, or
// holds no pixel); `crop_rect`: the detector's workspace
// (top, left, bottom, right) in frame pixels. Keys: show_steps, out_steps,
// classes, rpn_theta, grip_w_margin (selecting), show_mask, line_thick,
// text_scale, text_thick and those of find_grip_loc.
// `search`: the region search to run (unset: find_grip_loc).
// Rows are read as every region road reads them (search::detection_row, with
// the frame only in the selecting detector, which is handed it; masks checked
// by search::check_mask_within_box).
Candidates collect(Params& args, Collect mode, const cv::Mat& org_im,
                   const std::array<int, 4>& crop_rect, const DetectionSource& source,
                   const RegionSearch& search = {});

// What a frame road asks of its host.
struct FrameHooks {
  // Whether the frame holds a depth image, and its colour image (8-bit BGR),
  // asked after the banner and have_depth, where the road first needs them.
  // Unset: the `has_depth` and `im` handed to the road.
  std::function<bool()> has_depth;
  std::function<cv::Mat()> image;
  // Reads args['crop_rect'] and records it on the detector exactly as given;
  // returns its value. Unset: the value is read from the set and not recorded.
  std::function<Value()> take_crop_rect;
  // Records the settled workspace (top, left, bottom, right) on the detector.
  std::function<void(const std::array<int, 4>& rect)> record_crop;
  // Writes args['wcenter'] = (row, column). Unset: a list of two numbers is written.
  std::function<void(std::int64_t row, std::int64_t col)> write_wcenter;
  // The steps a host may put in the detector's own place (unset: the
  // detector's own). `collect`: the candidate collection on the picture
  // searched (the frame, or its cut to the workspace) with the workspace;
  // `find_grip_loc`: the region search the detector's own collection runs;
  // `select`: the choice among the grips, given the foreground in frame
  // pixels and whether the frame has depth (as have_depth holds it).
  std::function<Candidates(const cv::Mat& picture, const std::array<int, 4>& crop_rect)> collect;
  RegionSearch find_grip_loc;
  std::function<Selection(const std::vector<RegionGrip>& grips, const cv::Mat& fg_mask, bool have_depth)>
      select;
};

// The candidate collection and the choice as a frame road runs them: the
// hooks' when set, else the detector's own.
Candidates collect_for_frame(Params& args, Collect mode, const cv::Mat& picture,
                             const std::array<int, 4>& crop_rect, const DetectionSource& source,
                             const FrameHooks& hooks);
Selection choose_for_frame(Params& args, const std::vector<RegionGrip>& grips, const cv::Mat& fg_mask,
                           const FrameHooks& hooks);

// The per-frame settings both roads make before collecting (after writing
// have_depth and reading the image): the detector's workspace, wcenter (the centre of args['crop_rect'] as
// configured, halves truncated toward zero) and the step folder. With
// crop_im off the workspace is the whole image; with it on the selecting
// detector takes args['crop_rect'] as given, the cropping detector clamps it
// to the image (an empty result gives the whole image). Returns the workspace.
std::array<int, 4> settle_frame(Params& args, Collect mode, int height, int width,
                                const FrameHooks& hooks);

// The start of both roads after the banner: args['have_depth'] written, then
// the colour image read (through the hooks when they are set); an image that
// is not 8-bit colour, or holds no pixel, is refused (ValueError naming "im").
cv::Mat open_frame(Params& args, const cv::Mat& im, bool has_depth, const FrameHooks& hooks);

// The grip outlines in the colours of the selection: red for the chosen
// grip, then magenta for a grip whose plates touch the foreground, else green.
void draw_outlines(cv::Mat& im, const std::vector<RegionGrip>& grips, const Selection& sel,
                   int thickness);

// A box or crop coordinate truncated toward zero and held within +-2^29
// (beyond lies no pixel of any frame, and sums of a few stay within int).
using search::trunc_coord;

}  // namespace zorvex::selecting
