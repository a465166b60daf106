"""Runs the detectors with their parameter files over generated scenes and
prints how well they do.

    PYTHONPATH=build/python /usr/bin/python3 tools/evaluate_detectors.py \
        [--frames 50] [--first-seed 5000] [--objects 6] [--clean] [--masks both]
        [--camera '{"width": 516, "height": 386, "fx": 500, "fy": 500, "cx": 257.5, "cy": 192.5}']
        [--params "region grip (morvik)=my_params.json"]

Each frame is a realistic generated scene (zorvex.platform.scenes,
realistic=True; --clean for the clean generator) with seed first_seed + i.
The figures count the free-standing objects of the frames (standing, with no
other object within 3 pixels in the picture).

Instance detector (data/samples/instance_detector.json): the best IoU of any
instance with each object, the share of objects at IoU >= 0.8, and the time
per frame.

Grip detectors (one entry of GRIP_DETECTORS each): the detector runs its own
per-frame road on the frame with its shipped parameter file, once with the
ground-truth instance masks handed in through a predict_array override
("truth masks": how the grip search does on correct masks) and once with the
masks of the instance detector ("detector masks": the whole road). Every
detection gets a score of its own, so each grip is traced back to the object
it was made for. Printed per detector:
  objects with a grip    free-standing objects that got at least one grip
  centred                grips whose centre pixel lies on their object
  plates off             grips none of whose plate pixels lie on their object
  good                   centred with both plates off
  time                   seconds per frame of find_grip_pose

Selecting detectors (one entry of SELECTING_DETECTORS each) are handed the
same two sets of detections; they search up to npose grips per region and
choose one per frame. Their candidates are counted as above (each traced to
the object under its centre), and their choice: frames with a chosen grip,
and chosen grips centred on a free-standing object with both plates off it.
"""
import argparse
import contextlib
import io
import json
import os
import sys
import tempfile
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SAMPLES = os.path.join(ROOT, "data", "samples")

# name -> (module, class, parameter file in data/samples). Later detectors add a line.
GRIP_DETECTORS = {
    "region grip (morvik)": ("zorvex.processing.morvik", "GripDetector", "region_grip_params.json"),
}

# name -> (module, parameter file in data/samples); find_grip_pose(inputs, detections).
SELECTING_DETECTORS = {
    "multi-pose grip (ladrune)": ("zorvex.processing.ladrune", "multipose_grip_params.json"),
}

IOU_GOAL, IOU_SHARE_GOAL, GRIP_GOAL, GOOD_GOAL = 0.8, 0.8, 0.9, 0.95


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


def plate_pixels(x, y, theta, width, grip_h):
    """Pixels under both plates of a grip (centre, angle, plate distance):
    the plates close along the direction 180 - theta on screen."""
    a = np.radians(180.0 - theta)
    d = np.array([np.cos(a), -np.sin(a)])
    n = np.array([-d[1], d[0]])
    s = np.arange(-(grip_h - 1) / 2.0, (grip_h - 1) / 2.0 + 0.25, 0.5)  # grip_h pixels long
    plates = []
    for side in (-1, 1):
        c = np.array([x, y], float) + side * width / 2.0 * d
        pts = c[None, :] + s[:, None] * n[None, :]
        plates.append(np.rint(pts).astype(int))
    return plates


def grade_grip(labels, ident, x, y, theta, width, grip_h):
    h, w = labels.shape
    centred = 0 <= y < h and 0 <= x < w and labels[y, x] == ident
    off = True
    for pts in plate_pixels(x, y, theta, width, grip_h):
        inside = (pts[:, 0] >= 0) & (pts[:, 0] < w) & (pts[:, 1] >= 0) & (pts[:, 1] < h)
        if (labels[pts[inside, 1], pts[inside, 0]] == ident).any():
            off = False
    return centred, off


def make_grip_detector(module, cls, params, source):
    """A subclass of the detector whose predict_array hands in `source()`'s detections."""
    import importlib

    base = getattr(importlib.import_module(module), cls)

    class Traced(base):
        def predict_array(self, inputs):
            return source(self, inputs)

    det = Traced(args=params)
    det.get_model(config_file=os.path.join(SAMPLES, params["config_file"]),
                  checkpoint_file=params.get("checkpoint_file") or None)
    return det, base


def run_grips(det, scene, scratch):
    cwd = os.getcwd()
    os.chdir(os.path.join(scratch, "run"))
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            t = time.perf_counter()
            out = det.find_grip_pose({"im": scene["color"], "depth": scene["depth"]})
            took = time.perf_counter() - t
    finally:
        os.chdir(cwd)
    return out["params"], took


class Tally:
    def __init__(self):
        self.objects = self.with_grip = self.grips = self.centred = self.off = self.good = 0
        self.seconds = []

    def line(self, name):
        def pct(a, b):
            return "%5.1f%%" % (100.0 * a / b) if b else "   -  "
        return ("%-16s objects with a grip %3d/%3d %s | grips %3d: centred %s, plates off %s, good %s | "
                "%.3f s/frame" % (name, self.with_grip, self.objects, pct(self.with_grip, self.objects),
                                  self.grips, pct(self.centred, self.grips), pct(self.off, self.grips),
                                  pct(self.good, self.grips), np.mean(self.seconds) if self.seconds else 0.0))

    def choice_line(self, frames, chosen, chosen_good):
        return ("%-16s chosen grip in %d/%d frames, %d of them on a free-standing object, centred, plates off"
                % ("", chosen, frames, chosen_good))

    def passed(self):
        return (self.objects and self.with_grip >= GRIP_GOAL * self.objects
                and self.grips and self.good >= GOOD_GOAL * self.grips)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--frames", type=int, default=50)
    ap.add_argument("--first-seed", type=int, default=5000)
    ap.add_argument("--objects", type=int, default=6)
    ap.add_argument("--clean", action="store_true", help="clean generated frames instead of realistic ones")
    ap.add_argument("--masks", choices=("truth", "detector", "both"), default="both")
    ap.add_argument("--params", action="append", default=[],
                    help="NAME=FILE: another parameter file for a grip detector")
    ap.add_argument("--camera", type=json.loads, default=None,
                    help="camera of the generated frames as JSON (keys of zorvex.platform.scenes.make_scene's camera)")
    ap.add_argument("--verbose", action="store_true", help="one line per frame")
    args = ap.parse_args(argv)

    from zorvex.platform import daskel, scenes

    instance = daskel.MaskRCNNDetector({"classes": ["__background__", "object"]})
    instance.get_model(config_file=os.path.join(SAMPLES, "instance_detector.json"), checkpoint_file=None)

    files = {name: os.path.join(SAMPLES, spec[2]) for name, spec in GRIP_DETECTORS.items()}
    files.update({name: os.path.join(SAMPLES, spec[1]) for name, spec in SELECTING_DETECTORS.items()})
    for item in args.params:
        name, _, path = item.partition("=")
        if name not in files:
            ap.error("unknown detector %r (known: %s)" % (name, ", ".join(files)))
        files[name] = path
    modes = ["truth", "detector"] if args.masks == "both" else [args.masks]

    state = {}

    def truth_source(det, inputs):
        boxes, masks, ids = truth_detections(state["scene"])
        result, scores = traced(boxes, masks, det.args["rpn_theta"])
        state["trace"] = {s: ids[k] for s, k in scores.items()}
        return result

    def detector_source(det, inputs):
        result = state["instances"]
        boxes = result["boxes"][1]
        result, scores = traced(boxes, result["masks"][1], det.args["rpn_theta"])
        state["trace"] = {s: state["instance_ids"][k] for s, k in scores.items()}
        return result

    grip_dets = {}
    for name, (module, cls, _) in GRIP_DETECTORS.items():
        params = load_json(files[name])
        for mode in modes:
            source = truth_source if mode == "truth" else detector_source
            grip_dets[(name, mode)] = (make_grip_detector(module, cls, params, source)[0], params)

    import importlib

    sel_dets = {}
    for name, (module, _) in SELECTING_DETECTORS.items():
        params = load_json(files[name])
        params["config_file"] = os.path.join(SAMPLES, params["config_file"])
        det = importlib.import_module(module).GripDetector()
        det.load_params(params)
        for mode in modes:
            sel_dets[(name, mode)] = (det, params, files[name])
    choices = {key: [0, 0] for key in sel_dets}  # chosen, chosen good

    iou_all, inst_seconds, missing = [], [], []
    tallies = {key: Tally() for key in list(grip_dets) + list(sel_dets)}
    with tempfile.TemporaryDirectory() as scratch:
        os.makedirs(os.path.join(scratch, "run"))
        os.makedirs(os.path.join(scratch, "results"))
        for i in range(args.frames):
            seed = args.first_seed + i
            scene = scenes.make_scene(seed=seed, num_objects=args.objects, realistic=not args.clean,
                                      camera=args.camera)
            state["scene"] = scene
            missing.append(scene["depth_missing"])
            free = [o for o in scene["objects"] if o["free_standing"]]
            masks = object_masks(scene)

            t = time.perf_counter()
            result = instance.predict_array({"im": scene["color"], "depth": scene["depth"]})
            inst_seconds.append(time.perf_counter() - t)
            found = full_masks(result, scene["labels"].shape)
            state["instances"] = result
            # each instance traced to the object it covers best (IoU >= 0.5), else none
            ids = []
            for m in found:
                best = max(((iou(m, masks[o["id"]]), o["id"]) for o in scene["objects"]), default=(0, 0))
                ids.append(best[1] if best[0] >= 0.5 else 0)
            state["instance_ids"] = ids
            frame_ious = [max((iou(m, masks[o["id"]]) for m in found), default=0.0) for o in free]
            iou_all.extend(frame_ious)

            notes = []
            for key, (det, params) in grip_dets.items():
                tally = tallies[key]
                (scores, centers, thetas, widths), took = run_grips(det, scene, scratch)
                tally.seconds.append(took)
                free_ids = {o["id"] for o in free}
                tally.objects += len(free_ids)
                gripped = set()
                for s, (x, y), th, w in zip(scores, centers, thetas, widths):
                    ident = state["trace"].get(round(s, 2), 0)
                    if ident not in free_ids:
                        continue
                    gripped.add(ident)
                    centred, off = grade_grip(scene["labels"], ident, x, y, th, w, params["grip_h"])
                    tally.grips += 1
                    tally.centred += centred
                    tally.off += off
                    tally.good += centred and off
                tally.with_grip += len(gripped)
                notes.append("%s/%s %d/%d" % (key[0].split()[0], key[1], len(gripped), len(free_ids)))
            free_ids = {o["id"] for o in free}
            for key, (det, params, _) in sel_dets.items():
                tally = tallies[key]
                if key[1] == "truth":
                    boxes, masks, _ = truth_detections(scene)
                    dets = traced(boxes, masks, -1.0)[0]
                else:
                    dets = state["instances"]
                inputs = {"im": scene["color"], "depth": scene["depth"]}
                with contextlib.redirect_stdout(io.StringIO()):
                    t = time.perf_counter()
                    out = det.find_grip_pose(inputs, dets)
                    tally.seconds.append(time.perf_counter() - t)
                    candidates = det.find_grip_pose_candidates(scene["color"], dets)["grip_poses"]
                tally.objects += len(free_ids)
                gripped = set()
                for x, y, w, h, th in candidates:
                    ident = int(scene["labels"][y, x]) if 0 <= y < scene["labels"].shape[0] and \
                        0 <= x < scene["labels"].shape[1] else 0
                    if ident and ident not in free_ids:
                        continue  # a grip on an object that is not free-standing
                    tally.grips += 1
                    if not ident:
                        continue  # centred on no object
                    gripped.add(ident)
                    centred, off = grade_grip(scene["labels"], ident, x, y, th, w, h)
                    tally.centred += centred
                    tally.off += off
                    tally.good += centred and off
                tally.with_grip += len(gripped)
                if out["pose"] is not None:
                    x, y, w, h, th = out["pose"]
                    choices[key][0] += 1
                    ident = int(scene["labels"][y, x])
                    if ident in free_ids and grade_grip(scene["labels"], ident, x, y, th, w, h) == (True, True):
                        choices[key][1] += 1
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
    for (name, mode) in grip_dets:
        tally = tallies[(name, mode)]
        ok = tally.passed()
        all_ok = all_ok and ok
        print("%s, %s masks (%s):" % (name, mode, os.path.relpath(files[name], ROOT)))
        print("  " + tally.line(mode) + "  [%s]" % ("met" if ok else "NOT met"))
    for (name, mode), (det, params, path) in sel_dets.items():
        tally = tallies[(name, mode)]
        ok = tally.passed()
        all_ok = all_ok and ok
        print("%s, %s masks (%s):" % (name, mode, os.path.relpath(path, ROOT)))
        print("  " + tally.line(mode) + "  [%s]" % ("met" if ok else "NOT met"))
        print("  " + tally.choice_line(args.frames, *choices[(name, mode)]))
    print("goals: IoU >= %.1f on >= %d%% of the objects; a grip for >= %d%%, >= %d%% of the grips good"
          % (IOU_GOAL, 100 * IOU_SHARE_GOAL, 100 * GRIP_GOAL, 100 * GOOD_GOAL))
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
