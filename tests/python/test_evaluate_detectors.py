"""The evaluation tool: its grading of grips and the figures it prints."""
import importlib.util
import os

import numpy as np
import pytest

from conftest import SOURCE_DIR


def load_tool():
    spec = importlib.util.spec_from_file_location(
        "evaluate_detectors", os.path.join(SOURCE_DIR, "tools", "evaluate_detectors.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


tool = load_tool()


def box_labels():
    """A 20 x 10 object (id 3): columns 40..59, rows 30..39."""
    labels = np.zeros((100, 120), np.uint8)
    labels[30:40, 40:60] = 3
    return labels


@pytest.mark.parametrize("x, y, theta, width, grip_h, centred, off", [
    (50, 35, 0, 30, 5, True, True),      # across the long side: plates at columns 35 and 65
    (50, 35, 0, 18, 5, True, False),     # too narrow: the plates land on the object
    (50, 35, 90, 20, 5, True, True),     # across the short side: plates at rows 25 and 45
    (50, 28, 0, 30, 5, False, True),     # above the object: centre off it, plates too
    (70, 35, 0, 30, 5, False, False),    # beside the object: centre off it, a plate on it
    (50, 35, 180, 30, 5, True, True),    # a half turn is the same grip
])
def test_grade_grip(x, y, theta, width, grip_h, centred, off):
    assert tool.grade_grip(box_labels(), 3, x, y, theta, width, grip_h) == (centred, off)


def test_plates_close_along_the_turned_rows():
    # theta 90: the plates close along the screen direction 90 (up): the
    # plate centres lie above and below the grip centre, the plates run along x
    plates = tool.plate_pixels(50, 35, 90, 20, 5)
    got = sorted({(int(p[1]), int(p[0])) for plate in plates for p in plate})
    assert got == [(r, c) for r in (25, 45) for c in range(48, 53)]


def test_traced_scores_name_their_detection():
    boxes = [[0, 0, 5, 5, 0.9], [1, 1, 4, 4, 0.3], [2, 2, 6, 6, 0.7]]
    result, scores = tool.traced(boxes, [np.ones((5, 5)), np.ones((3, 3)), np.ones((4, 4))], 0.5)
    assert scores == {0.99: 0, 0.97: 2}
    assert list(result["boxes"][1][:, 4]) == [0.99, 0.0, 0.97]


def test_plate_segments_stand_across_the_line_between_the_plates():
    # plates at (40, 35) and (60, 35): 5-pixel segments along y at both columns
    plates = tool.plate_segments((40, 35), (60, 35), 5)
    got = sorted({(int(p[0]), int(p[1])) for plate in plates for p in plate})
    assert got == [(c, r) for c in (40, 60) for r in range(33, 38)]
    # the same grip given by angle and width grades the same
    labels = box_labels()
    assert tool.grade_plates(labels, 3, 50, 35, plates) == tool.grade_grip(labels, 3, 50, 35, 0, 20, 5)


def test_tally_counts_grips_by_object():
    labels = box_labels()
    labels[60:70, 10:20] = 4  # an object that is not free-standing
    scene = {"labels": labels}
    grips = [tool.Grip.from_pose(50, 35, 30, 5, 0),      # good
             tool.Grip.from_pose(50, 35, 18, 5, 0),      # plates on the object
             tool.Grip.from_pose(15, 65, 30, 5, 0),      # on object 4: not counted
             tool.Grip.from_pose(100, 80, 30, 5, 0)]     # on no object: neither centred nor good
    for need_good, with_grip in ((False, 1), (True, 1)):
        t = tool.Tally(need_good=need_good)
        t.add(scene, {3}, tool.Outcome(grips=grips, seconds=0.1))
        assert (t.objects, t.with_grip, t.grips, t.centred, t.off, t.good) == (1, with_grip, 3, 2, 1, 1)
    t = tool.Tally(need_good=True)
    t.add(scene, {3}, tool.Outcome(grips=grips[1:2], seconds=0.1, chosen=None))
    assert t.with_grip == 0 and t.chosen == 0 and t.chooses


def test_prints_the_figures(capsys):
    code = tool.main(["--frames", "2", "--first-seed", "77"])
    out = capsys.readouterr().out
    assert code in (0, 1)
    assert "2 realistic frames (seeds 77..78" in out
    assert "instance detector:" in out and "IoU >= 0.8 on" in out
    masked = [n for n, spec in tool.DETECTORS.items() if tool.ROADS[spec[3]].masked]
    lines = [l for l in out.splitlines() if "objects with a" in l]
    # truth and detector masks for each detector that takes masks, one line for the others
    assert len(lines) == 2 * len(masked) + len(tool.DETECTORS) - len(masked)
    assert all("s/frame" in l for l in lines)
    assert all("centred" in l and "plates off" in l for l in lines if "top face" not in l)
    assert "normal error median" in out
    choosing = [n for n, spec in tool.DETECTORS.items() if spec[3] in ("selecting", "cropping", "full masks")]
    assert out.count("chosen grip in ") == 2 * len(choosing)


def test_only_picks_detectors_by_name(capsys):
    tool.main(["--frames", "1", "--first-seed", "5", "--only", "tavrel", "--masks", "truth"])
    out = capsys.readouterr().out
    assert "multi-pose grip (tavrel), truth masks" in out
    assert "morvik" not in out and "brannock" not in out
