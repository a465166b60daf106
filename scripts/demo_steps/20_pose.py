"""Grip poses on a generated frame: a few grips cut across the objects with
get_grip_from_rgbd, measured (insertion depth, score), collected into a GRIPS
that colours its best and high-scored poses; drawn into out/grips.png."""
import os
import types

import numpy as np


def scene(h=240, w=320):
    """A table with a box and a cylinder on it (depth grows away)."""
    yy, xx = np.mgrid[0:h, 0:w]
    depth = np.full((h, w), 950, np.uint16)
    rgb = np.zeros((h, w, 3), np.uint8)
    rgb[...] = (70, 90, 70)
    box = (slice(80, 150), slice(100, 150))
    depth[box] = 800
    rgb[box] = (40, 40, 200)
    disk = (xx - 230) ** 2 + (yy - 140) ** 2 < 25 ** 2
    depth[disk] = 840
    rgb[disk] = (200, 160, 40)
    return rgb, depth


def line(im, p, q, color):
    """A straight segment between two whole-pixel points, clipped to the image."""
    n = int(max(abs(q[0] - p[0]), abs(q[1] - p[1]))) + 1
    xs = np.linspace(p[0], q[0], n).astype(int)
    ys = np.linspace(p[1], q[1], n).astype(int)
    keep = (xs >= 0) & (xs < im.shape[1]) & (ys >= 0) & (ys < im.shape[0])
    im[ys[keep], xs[keep]] = color


def draw(im, grip, color):
    corners = [tuple(int(v) for v in c) for c in grip.get_rect()]
    for a, b in zip(corners, corners[1:] + corners[:1]):
        line(im, a, b, color)
    (x1, y1), (x2, y2) = [(int(x), int(y)) for x, y in grip.pts]  # plate points as whole pixels
    for x, y in ((x1, y1), (x2, y2)):
        im[max(y - 2, 0):y + 3, max(x - 2, 0):x + 3] = color


def run(ctx):
    from zorvex.platform import velcor as V
    from zorvex.utils.pellatrix import GRIPS, get_grip_from_rgbd

    rgb, depth = scene()
    frame = V.RGBD(rgb=rgb, depth=depth, depth_min=500, depth_max=1200,
                   workspace=V.WorkSpace(bbox=(40, 30, 300, 220)))
    args = types.SimpleNamespace(depth_max=1200)
    # plate points across each object, a little outside its outline
    pairs = [((92, 115), (158, 115)), ((125, 72), (125, 158)), ((92, 90), (158, 140)),
             ((200, 140), (260, 140)), ((210, 115), (250, 165))]
    grips = []
    for pts in pairs:
        g = get_grip_from_rgbd(frame, pts, grip_h=15)
        # plates stand in the outer 6 columns of the patch; their limit 150 deep
        g.margin, g.grip_deep_max = 6, 150
        grips.append(g)
    scores = [g.eval(args, workspace=frame.workspace) for g in grips]
    found = GRIPS(grips=grips, scores=scores, high_score=0.3)
    best_first = found.sort()  # the same poses, best first, colours carried

    im = frame.disp(mode="rgb")
    for g, color in zip(best_first.grips, best_first.disp_colors):
        draw(im, g, color)
    path = os.path.join(ctx.out, "grips.png")
    written = V.write_image(path, im[..., ::-1].copy())  # the image is drawn in RGB
    for g, s in zip(best_first.grips, best_first.scores):
        print("grip at %s, %5.1f deg, width %2d: depth %d, insertion %d, score %.3f"
              % (g.im_center, g.angle, g.grip_w, g.grip_depth, g.get_grip_deep(), s))
    print("best %s; %d of %d reach %.1f" % (found.grips[found.best_ind].im_center,
                                            len(found.get_top_higher_inds()), found.len,
                                            found.high_score))
    print("wrote %s" % path if written else "could not write %s" % path)
