"""Runs the detectors with their parameter files over generated scenes and
prints how well they do.

    PYTHONPATH=build/python /usr/bin/python3 tools/evaluate_detectors.py \
        [--frames 50] [--first-seed 5000] [--objects 6] [--clean] [--masks both]
        [--camera '{"width": 516, "height": 386, "fx": 500, "fy": 500, "cx": 257.5, "cy": 192.5}']
        [--params "region grip (morvik)=my_params.json"] [--only morvik --only tavrel]

Each frame is a realistic generated scene (zorvex.platform.scenes,
realistic=True; --clean for the clean generator) with seed first_seed + i.
The figures count the free-standing objects of the frames (standing, with no
other object within 3 pixels in the picture).

Instance detector (data/samples/instance_detector.json): the best IoU of any
instance with each object, the share of objects at IoU >= 0.8, and the time
per frame.

Every other detector is one entry of DETECTORS: its module, class, shipped
parameter file and the road it is run on (one adapter per road, ROADS).
Detectors that take instance masks run once with the ground-truth masks
("truth masks": how the search does on correct masks) and once with the
masks of the instance detector ("detector masks": the whole road); those
that search the whole frame run once. Printed per detector:
  objects with a grip    free-standing objects that got at least one grip
                         (roads over the whole frame: at least one good grip)
  centred                grips whose centre pixel lies on their object
  plates off             grips none of whose plate pixels lie on their object
  good                   centred with both plates off
  time                   seconds per frame of the detector's own call(s)
A grip belongs to the object its detection was made for where the road tells
(each detection gets a score of its own), else to the object under its
centre; grips on objects that are not free-standing are not counted, grips
centred on no object count as neither centred nor good. Detectors that
choose one grip per frame also print frames with a chosen grip and chosen
grips centred on a free-standing object with both plates off it.

Suction detectors: free-standing objects with a suction point on their top
face (the point's depth, seen from the camera, lies within the top 15% of
the object's height above the table), points on a top face, and the median
angle between the point's normal and the table normal on the objects that
stand upright (tilt 0: their top face is level with the table).
"""
import argparse
import contextlib
import importlib
import io
import json
import os
import sys
import tempfile
import time
import types

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLES = os.path.join(ROOT, "data", "samples")

# name -> (module, class, parameter file in data/samples, road in ROADS). Later detectors add a line.
DETECTORS = {
    "region grip (morvik)": ("zorvex.processing.morvik", "GripDetector", "region_grip_params.json", "own masks"),
    "multi-pose grip (tavrel)": ("zorvex.processing.tavrel", "GripDetector", "tavrel_params.json", "handed masks"),
    "multi-pose grip (ladrune)": ("zorvex.processing.ladrune", "GripDetector", "multipose_grip_params.json",
                                  "selecting"),
    "cropping grip (quensa)": ("zorvex.processing.quensa", "GripDetector", "multipose_grip_params.json",
                               "cropping"),
    "instance-mask grip (sirbane)": ("zorvex.processing.sirbane", "GripMaskRCNNModel",
                                     "instance_grip_params.json", "full masks"),
    "edge-pair grip (brannock)": ("zorvex.processing.brannock", "GripDetector", "brannock_params.json", "cells"),
    "classifier grip (drovane)": ("zorvex.processing.drovane", "GripDetector", "drovane.cfg", "ranked"),
    "suction (fenwold)": ("zorvex.processing.fenwold", "SuctionDetector", "fenwold_params.json", "suction"),
    "multiscale suction (corvanel)": ("zorvex.processing.corvanel", "SuctionDetector", "corvanel_params.json",
                                      "suction grid"),
}

IOU_GOAL, IOU_SHARE_GOAL, GRIP_GOAL, GOOD_GOAL = 0.8, 0.8, 0.9, 0.95
TOP_FACE_SHARE = 0.15


def load_json(path):
    with open(path) as f:
        return json.load(f)


def object_masks(scene):
    """Full-frame boolean mask per object id."""
    return {o["id"]: scene["labels"] == o["id"] for o in scene["objects"]}


def iou(a, b):
    inter = np.logical_and(a, b).sum()
    union = np.logical_or(a, b).sum()
    return inter / union if union else 0.0


def full_masks(result, shape):
    """Full-frame masks of the object class of a predict_array result."""
    out = []
    boxes, masks = result["boxes"][1], result["masks"][1]
    for box, mask in zip(boxes, masks):
        x1, y1, x2, y2 = (int(v) for v in box[:4])
        m = np.zeros(shape, bool)
        m[y1:y2, x1:x2] = np.asarray(mask) > 0
        out.append(m)
    return out


def traced(boxes, masks, theta):
    """The detections with a score of their own each (0.99, 0.98, ...; below
    the threshold: 0), so that every grip names its detection."""
    boxes = np.array(boxes, float).reshape(-1, 5)
    scores = {}
    for k in range(len(boxes)):
        if boxes[k, 4] >= theta:
            boxes[k, 4] = round(0.99 - 0.01 * k, 2)
            if boxes[k, 4] < theta:
                raise ValueError("too many detections to trace")
            scores[round(boxes[k, 4], 2)] = k
        else:
            boxes[k, 4] = 0.0
    return {"boxes": [np.zeros((0, 5)), boxes], "masks": [[], list(masks)]}, scores


def truth_detections(scene):
    boxes, masks, ids = [], [], []
    for o in scene["objects"]:
        if o["area"] <= 0:
            continue
        x1, y1, x2, y2 = o["box"]
        boxes.append([x1, y1, x2, y2, 1.0])
        masks.append(np.where(scene["labels"][y1:y2, x1:x2] == o["id"], 255, 0).astype(np.uint8))
        ids.append(o["id"])
    return boxes, masks, ids


def plate_centres(x, y, theta, width):
    """Centres of both plates of a grip (centre, angle, plate distance): the
    plates close along the direction 180 - theta on screen."""
    a = np.radians(180.0 - theta)
    d = np.array([np.cos(a), -np.sin(a)])
    return [np.array([x, y], float) + side * width / 2.0 * d for side in (-1, 1)]


def plate_segments(p1, p2, grip_h):
    """Pixels of both plates: grip_h pixels long across the line p1-p2, centred at p1 and p2."""
    p1, p2 = np.asarray(p1, float), np.asarray(p2, float)
    d = p2 - p1
    length = np.hypot(*d)
    d = d / length if length else np.array([1.0, 0.0])
    n = np.array([-d[1], d[0]])
    s = np.arange(-(grip_h - 1) / 2.0, (grip_h - 1) / 2.0 + 0.25, 0.5)
    return [np.rint(c[None, :] + s[:, None] * n[None, :]).astype(int) for c in (p1, p2)]


def plate_pixels(x, y, theta, width, grip_h):
    """Pixels under both plates of a grip (centre, angle, plate distance)."""
    return plate_segments(*plate_centres(x, y, theta, width), grip_h)


def grade_plates(labels, ident, x, y, plates):
    """(centre on object `ident`, no plate pixel on it)."""
    h, w = labels.shape
    x, y = int(round(x)), int(round(y))
    centred = bool(0 <= y < h and 0 <= x < w and labels[y, x] == ident)
    off = True
    for pts in plates:
        inside = (pts[:, 0] >= 0) & (pts[:, 0] < w) & (pts[:, 1] >= 0) & (pts[:, 1] < h)
        if (labels[pts[inside, 1], pts[inside, 0]] == ident).any():
            off = False
    return centred, off


def grade_grip(labels, ident, x, y, theta, width, grip_h):
    return grade_plates(labels, ident, x, y, plate_pixels(x, y, theta, width, grip_h))


def label_at(labels, x, y):
    x, y = int(round(x)), int(round(y))
    h, w = labels.shape
    return int(labels[y, x]) if 0 <= y < h and 0 <= x < w else 0


# ---- one grip as the tally counts it ------------------------------------------------------

class Grip(types.SimpleNamespace):
    """x, y: centre; plates: pixels of both plates; ident: the object it was
    made for (None: the object under its centre)."""

    @classmethod
    def from_pose(cls, x, y, width, grip_h, theta, ident=None):
        return cls(x=x, y=y, plates=plate_pixels(x, y, theta, width, grip_h), ident=ident)

    @classmethod
    def from_points(cls, x, y, p1, p2, grip_h, ident=None):
        return cls(x=x, y=y, plates=plate_segments(p1, p2, grip_h), ident=ident)


class Outcome(types.SimpleNamespace):
    """What one detector gave on one frame: grips, the chosen grip (a Grip,
    None for none, or missing for detectors that do not choose) and seconds."""


# ---- the roads: how each kind of detector is built and run on a frame ------------------

def quiet(fn, *a, **kw):
    """fn's result and seconds, its printing swallowed."""
    with contextlib.redirect_stdout(io.StringIO()):
        t = time.perf_counter()
        out = fn(*a, **kw)
        return out, time.perf_counter() - t


def detector_class(module, cls):
    return getattr(importlib.import_module(module), cls)


class OwnMasks:
    """The detector asks its own predict_array for the detections (overridden
    to hand in the frame's); grips traced back through their scores."""
    masked = True

    def __init__(self, module, cls, path, params):
        frame = self.frame = {}

        class Traced(detector_class(module, cls)):
            def predict_array(self, inputs):
                frame["trace"], result = frame["dets"].traced(self.args["rpn_theta"])
                return result

        self.det = Traced(args=params)
        self.det.get_model(config_file=os.path.join(SAMPLES, params["config_file"]),
                           checkpoint_file=params.get("checkpoint_file") or None)
        self.grip_h = params["grip_h"]

    def run(self, scene, dets, scratch):
        self.frame["dets"] = dets
        cwd = os.getcwd()
        os.chdir(scratch)  # the detectors' step images land there
        try:
            out, took = quiet(self.det.find_grip_pose, {"im": scene["color"], "depth": scene["depth"]})
        finally:
            os.chdir(cwd)
        return Outcome(grips=self.traced_grips(out["params"], self.frame["trace"]), seconds=took)

    def traced_grips(self, params, trace):
        scores, centers, thetas, widths = params
        return [Grip.from_pose(x, y, w, self.grip_h, th, ident=trace.get(round(s, 2), 0))
                for s, (x, y), th, w in zip(scores, centers, thetas, widths)]


class HandedMasks(OwnMasks):
    """find_grip_pose(inputs, detections): the detections handed in, traced."""

    def __init__(self, module, cls, path, params):
        self.det = detector_class(module, cls)()
        self.det.load_params(params)
        self.grip_h = params["grip_h"]
        self.theta = params["rpn_theta"]

    def run(self, scene, dets, scratch):
        trace, result = dets.traced(self.theta)
        out, took = quiet(self.det.find_grip_pose, {"im": scene["color"], "depth": scene["depth"]}, result)
        return Outcome(grips=self.traced_grips(out["params"], trace), seconds=took)


class Selecting:
    """find_grip_pose(inputs, detections) chooses one grip; the candidates
    from find_grip_pose_candidates(image, detections)."""
    masked = True

    def __init__(self, module, cls, path, params):
        params = dict(params, config_file=os.path.join(SAMPLES, params["config_file"]))
        self.det = detector_class(module, cls)()
        self.det.load_params(params)

    def choose(self, inputs, dets):
        return self.det.find_grip_pose(inputs, dets.plain)

    def run(self, scene, dets, scratch):
        out, took = quiet(self.choose, {"im": scene["color"], "depth": scene["depth"]}, dets)
        cands, _ = quiet(self.det.find_grip_pose_candidates, scene["color"], dets.plain)
        return Outcome(grips=[Grip.from_pose(*p) for p in cands["grip_poses"]],
                       chosen=None if out["pose"] is None else Grip.from_pose(*out["pose"]), seconds=took)


class Cropping(Selecting):
    """An instance detector itself: find_grip_pose(inputs) asks its own
    predict_array (overridden) for the detections."""

    def __init__(self, module, cls, path, params):
        frame = self.frame = {}

        class Handed(detector_class(module, cls)):
            def predict_array(self, inputs):
                return frame["dets"].plain

        self.det = Handed(args=params)
        self.det.get_model(config_file=os.path.join(SAMPLES, params["config_file"]),
                           checkpoint_file=params.get("checkpoint_file") or None)

    def choose(self, inputs, dets):
        self.frame["dets"] = dets
        return self.det.find_grip_pose(inputs)


class FullMasks:
    """Full-frame 0/1 masks: find_grip_pose_candidates(masks), then select_pose."""
    masked = True

    def __init__(self, module, cls, path, params):
        self.det = detector_class(module, cls)(args=types.SimpleNamespace(**params))

    def run(self, scene, dets, scratch):
        masks = [m.astype(np.uint8) for m in dets.full]

        def both():
            rets = self.det.find_grip_pose_candidates(masks)
            poses = rets["grip_poses"]
            best = self.det.select_pose(poses, rets["fg_mask"], rets["grip_plats"], scene["depth"])["best"] \
                if len(poses) else None
            return poses, best

        (poses, best), took = quiet(both)
        return Outcome(grips=[Grip.from_pose(*p) for p in poses],
                       chosen=None if best is None else Grip.from_pose(*poses[best]), seconds=took)


class Cells:
    """find_grip_pose_rgb_depth(color, depth) over the whole frame: the best
    grips of every image cell (GRIPS); the classifier settings from
    configs/belmarch/grip_net.cfg with the parameter file on top."""
    masked = False

    def __init__(self, module, cls, path, params):
        from zorvex.platform import _daskel_classifier
        args = _daskel_classifier.read_config(os.path.join(ROOT, "configs", "belmarch", "grip_net.cfg"))
        vars(args).update(params)
        self.det = detector_class(module, cls)(args=args)
        self.grip_h = params["grip_h"]

    def run(self, scene, dets, scratch):
        out, took = quiet(self.det.find_grip_pose_rgb_depth, scene["color"], scene["depth"])
        grips = [Grip.from_points(*g.im_center, *g.pts, self.grip_h) for g in ([] if out is None else out.grips)]
        return Outcome(grips=grips, seconds=took)


class Ranked:
    """predict_dict({"depth", "rgb"}): the top_n grips of the frame, plates given."""
    masked = False

    def __init__(self, module, cls, path, params):
        self.det = detector_class(module, cls)(cfg_path=path)
        self.grip_h = int(self.det.args.grip_h)

    def run(self, scene, dets, scratch):
        inputs = {"depth": scene["depth"], "rgb": np.ascontiguousarray(scene["color"][:, :, ::-1])}
        out, took = quiet(self.det.predict_dict, inputs)
        grips = [Grip.from_points(*g["center"], g["plates"][:2], g["plates"][2:], self.grip_h) for g in out or []]
        return Outcome(grips=grips, seconds=took)


class Suction:
    """find_suction_pose(inputs, detections, classes): points and normals per region."""
    masked = True

    def __init__(self, module, cls, path, params):
        self.det = detector_class(module, cls)()
        self.det.load_params(dict(params))
        self.classes = params["classes"]

    def run(self, scene, dets, scratch):
        out, took = quiet(self.det.find_suction_pose, {"im": scene["color"], "depth": scene["depth"]},
                          dets.plain, self.classes)
        _, points, normals = out["params"]
        return Outcome(points=[(int(x), int(y)) for x, y in points], normals=[np.asarray(n, float) for n in normals],
                       seconds=took)


class SuctionGrid(Suction):
    """find_suction_pose_rgb_depth(rgb, depth, mask_det=...) over the whole
    frame: the best points of every image cell, the instance masks stacked
    full-frame; the classifier settings from configs/belmarch/suction_net.cfg
    with the parameter file on top."""

    def __init__(self, module, cls, path, params):
        self.det = detector_class(module, cls)(cfg_path=os.path.join(ROOT, "configs", "belmarch", "suction_net.cfg"))
        vars(self.det.args).update(params)

    def run(self, scene, dets, scratch):
        depth = scene["depth"]
        masks = np.array([m.astype(np.uint8) for m in dets.full]).reshape((-1,) + depth.shape)
        boxes = np.asarray(dets.boxes, float).reshape(-1, 5)
        out, took = quiet(self.det.find_suction_pose_rgb_depth, np.ascontiguousarray(scene["color"][:, :, ::-1]),
                          depth, mask_det={"masks": masks, "boxes": boxes})
        if isinstance(out, tuple):  # no candidates
            return Outcome(points=[], normals=[], seconds=took)
        return Outcome(points=[tuple(int(v) for v in s.im_center) for s in out.suctions],
                       normals=[np.asarray(n, float) for n in out.norm_vectors()], seconds=took)


ROADS = {"own masks": OwnMasks, "handed masks": HandedMasks, "selecting": Selecting, "cropping": Cropping,
         "full masks": FullMasks, "cells": Cells, "ranked": Ranked, "suction": Suction,
         "suction grid": SuctionGrid}


class Detections:
    """One frame's detections as each road takes them."""

    def __init__(self, boxes, masks, ids, plain, full):
        self.boxes, self.masks, self.ids = boxes, masks, ids
        self.plain = plain  # a predict_array result
        self.full = full    # full-frame boolean masks

    def traced(self, theta):
        result, scores = traced(self.boxes, self.masks, theta)
        return {s: self.ids[k] for s, k in scores.items()}, result


def truth_of(scene):
    boxes, masks, ids = truth_detections(scene)
    plain = traced(boxes, masks, -1.0)[0]
    return Detections(boxes, masks, ids, plain, [scene["labels"] == i for i in ids])


def instances_of(result, found, ids):
    return Detections(result["boxes"][1], result["masks"][1], ids, result, found)


# ---- counting ----------------------------------------------------------------------------

def pct(a, b):
    return "%5.1f%%" % (100.0 * a / b) if b else "   -  "


class Tally:
    def __init__(self, need_good=False):
        self.need_good = need_good  # roads over the whole frame: an object counts with a good grip
        self.objects = self.with_grip = self.grips = self.centred = self.off = self.good = 0
        self.frames = self.chosen = self.chosen_good = 0
        self.chooses = False
        self.seconds = []

    def add(self, scene, free_ids, outcome):
        self.frames += 1
        self.seconds.append(outcome.seconds)
        self.objects += len(free_ids)
        labels = scene["labels"]
        gripped = set()
        for g in outcome.grips:
            ident = label_at(labels, g.x, g.y) if g.ident is None else g.ident
            if ident and ident not in free_ids:
                continue  # made for, or centred on, an object that is not free-standing
            self.grips += 1
            if not ident:
                continue  # centred on no object
            centred, off = grade_plates(labels, ident, g.x, g.y, g.plates)
            self.centred += centred
            self.off += off
            self.good += centred and off
            if centred and off or not self.need_good:
                gripped.add(ident)
        self.with_grip += len(gripped)
        if hasattr(outcome, "chosen"):
            self.chooses = True
            g = outcome.chosen
            if g is not None:
                self.chosen += 1
                ident = label_at(labels, g.x, g.y)
                self.chosen_good += ident in free_ids and grade_plates(labels, ident, g.x, g.y, g.plates) == (True, True)
        return len(gripped)

    def lines(self, name):
        what = "a good grip" if self.need_good else "a grip"
        out = ["%-9s objects with %s %3d/%3d %s | grips %3d: centred %s, plates off %s, good %s | %.3f s/frame"
               % (name, what, self.with_grip, self.objects, pct(self.with_grip, self.objects), self.grips,
                  pct(self.centred, self.grips), pct(self.off, self.grips), pct(self.good, self.grips),
                  np.mean(self.seconds) if self.seconds else 0.0)]
        if self.chooses:
            out.append("%-9s chosen grip in %d/%d frames, %d of them on a free-standing object, centred, plates off"
                       % ("", self.chosen, self.frames, self.chosen_good))
        return out

    def passed(self):
        return bool(self.objects and self.with_grip >= GRIP_GOAL * self.objects
                    and self.grips and self.good >= GOOD_GOAL * self.grips)


def on_top_face(scene, obj, x, y):
    """The point's depth, back-projected, lies in the top share of the object's height above the table."""
    z = float(scene["depth"][y, x])
    if z <= 0:
        return False
    cam = scene["camera"]
    p = np.array([(x - cam["cx"]) * z / cam["fx"], (y - cam["cy"]) * z / cam["fy"], z])
    a, b, c, d = scene["table_plane"]
    height = abs(np.dot([a, b, c], p) + d) / np.linalg.norm([a, b, c])
    return height >= (1.0 - TOP_FACE_SHARE) * obj["height"]


class SuctionTally:
    def __init__(self):
        self.objects = self.with_point = self.points = self.on_top = 0
        self.errors, self.seconds = [], []

    def add(self, scene, free_ids, outcome):
        self.seconds.append(outcome.seconds)
        self.objects += len(free_ids)
        objs = {o["id"]: o for o in scene["objects"]}
        table_normal = np.asarray(scene["table_plane"][:3], float)
        table_normal /= np.linalg.norm(table_normal)
        topped = set()
        for (x, y), n in zip(outcome.points, outcome.normals):
            ident = label_at(scene["labels"], x, y)
            if ident and ident not in free_ids:
                continue
            self.points += 1
            if not ident or not on_top_face(scene, objs[ident], x, y):
                continue
            self.on_top += 1
            topped.add(ident)
            if objs[ident]["tilt"] == 0 and np.linalg.norm(n) > 0:  # an upright object: its top face is level
                cos = abs(np.dot(n, table_normal)) / np.linalg.norm(n)
                self.errors.append(np.degrees(np.arccos(min(1.0, cos))))
        self.with_point += len(topped)
        return len(topped)

    def lines(self, name):
        return ["%-9s objects with a point on the top face %3d/%3d %s | points %3d: on a top face %s, "
                "normal error median %.1f deg (90%%: %.1f) | %.3f s/frame"
                % (name, self.with_point, self.objects, pct(self.with_point, self.objects), self.points,
                   pct(self.on_top, self.points), np.median(self.errors) if self.errors else float("nan"),
                   np.percentile(self.errors, 90) if self.errors else float("nan"),
                   np.mean(self.seconds) if self.seconds else 0.0)]

    def passed(self):
        return bool(self.objects and self.with_point >= GRIP_GOAL * self.objects
                    and self.points and self.on_top >= GOOD_GOAL * self.points)


def parameters_of(path):
    return load_json(path) if path.endswith(".json") else None


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=50)
    ap.add_argument("--first-seed", type=int, default=5000)
    ap.add_argument("--objects", type=int, default=6)
    ap.add_argument("--clean", action="store_true", help="clean generated frames instead of realistic ones")
    ap.add_argument("--masks", choices=("truth", "detector", "both"), default="both")
    ap.add_argument("--params", action="append", default=[],
                    help="NAME=FILE: another parameter file for a detector")
    ap.add_argument("--only", action="append", default=[],
                    help="run only the detectors whose name holds this text (repeatable)")
    ap.add_argument("--camera", type=json.loads, default=None,
                    help="camera of the generated frames as JSON (keys of zorvex.platform.scenes.make_scene's camera)")
    ap.add_argument("--verbose", action="store_true", help="one line per frame")
    args = ap.parse_args(argv)

    from zorvex.platform import daskel, scenes

    instance = daskel.MaskRCNNDetector({"classes": ["__background__", "object"]})
    instance.get_model(config_file=os.path.join(SAMPLES, "instance_detector.json"), checkpoint_file=None)

    files = {name: os.path.join(SAMPLES, spec[2]) for name, spec in DETECTORS.items()}
    for item in args.params:
        name, _, path = item.partition("=")
        if name not in files:
            ap.error("unknown detector %r (known: %s)" % (name, ", ".join(files)))
        files[name] = path
    names = [n for n in DETECTORS if not args.only or any(o in n for o in args.only)]
    modes = ["truth", "detector"] if args.masks == "both" else [args.masks]

    runs = {}  # (name, mode) -> (road, tally); mode None for detectors that take no masks
    for name in names:
        module, cls, _, road = DETECTORS[name]
        road = ROADS[road](module, cls, files[name], parameters_of(files[name]))
        for mode in (modes if road.masked else [None]):
            tally = SuctionTally() if isinstance(road, Suction) else Tally(need_good=not road.masked)
            runs[(name, mode)] = (road, tally)

    iou_all, inst_seconds, missing = [], [], []
    with tempfile.TemporaryDirectory() as scratch:
        for i in range(args.frames):
            seed = args.first_seed + i
            scene = scenes.make_scene(seed=seed, num_objects=args.objects, realistic=not args.clean,
                                      camera=args.camera)
            missing.append(scene["depth_missing"])
            free = [o for o in scene["objects"] if o["free_standing"]]
            free_ids = {o["id"] for o in free}
            masks = object_masks(scene)

            t = time.perf_counter()
            result = instance.predict_array({"im": scene["color"], "depth": scene["depth"]})
            inst_seconds.append(time.perf_counter() - t)
            found = full_masks(result, scene["labels"].shape)
            # each instance traced to the object it covers best (IoU >= 0.5), else none
            ids = []
            for m in found:
                best = max(((iou(m, masks[o["id"]]), o["id"]) for o in scene["objects"]), default=(0, 0))
                ids.append(best[1] if best[0] >= 0.5 else 0)
            frame_ious = [max((iou(m, masks[o["id"]]) for m in found), default=0.0) for o in free]
            iou_all.extend(frame_ious)
            dets = {"truth": truth_of(scene), "detector": instances_of(result, found, ids), None: None}

            notes = []
            for (name, mode), (road, tally) in runs.items():
                n = tally.add(scene, free_ids, road.run(scene, dets[mode], scratch))
                notes.append("%s/%s %d/%d" % (name.split("(")[-1].rstrip(")"), mode or "frame", n, len(free_ids)))
            if args.verbose:
                print("seed %d: %d objects, %d free-standing, depth missing %.0f%%, IoU %s, %s"
                      % (seed, len(scene["objects"]), len(free), 100 * scene["depth_missing"],
                         " ".join("%.2f" % v for v in frame_ious), ", ".join(notes)))

    kind = "clean" if args.clean else "realistic"
    print("%d %s frames (seeds %d..%d, %d objects each), depth missing %.0f%% on average, %.0f%% at most"
          % (args.frames, kind, args.first_seed, args.first_seed + args.frames - 1, args.objects,
             100 * np.mean(missing), 100 * np.max(missing)))
    ious = np.array(iou_all)
    share = (ious >= IOU_GOAL).mean() if len(ious) else 0.0
    ok_iou = share >= IOU_SHARE_GOAL
    print("instance detector: %d free-standing objects, IoU >= %.1f on %.1f%% (median IoU %.3f), %.3f s/frame  [%s]"
          % (len(ious), IOU_GOAL, 100 * share, np.median(ious) if len(ious) else 0.0, np.mean(inst_seconds),
             "met" if ok_iou else "NOT met"))
    all_ok = ok_iou
    for (name, mode), (road, tally) in runs.items():
        ok = tally.passed()
        all_ok = all_ok and (ok or not road.masked)  # the whole-frame roads have no per-object goal
        print("%s, %s (%s):" % (name, "%s masks" % mode if mode else "whole frame", os.path.relpath(files[name], ROOT)))
        lines = tally.lines(mode or "frame")
        print("  " + lines[0] + ("  [%s]" % ("met" if ok else "NOT met") if road.masked else ""))
        for line in lines[1:]:
            print("  " + line)
    print("goals: IoU >= %.1f on >= %d%% of the objects; a grip for >= %d%%, >= %d%% of the grips good"
          % (IOU_GOAL, 100 * IOU_SHARE_GOAL, 100 * GRIP_GOAL, 100 * GOOD_GOAL))
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
