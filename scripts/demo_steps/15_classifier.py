"""The shipped suction classifier on a few patches of sample frame 1."""
import os
import time

import numpy as np


def run(ctx):
    from zorvex.platform import daskel, scenes, velcor

    frame = scenes.load_sample(os.path.join(ctx.root, "data", "samples"), "frame1")
    rgbd = velcor.RGBD(rgb=np.ascontiguousarray(frame["color"][:, :, ::-1]), depth=frame["depth"],
                       depth_min=300, depth_max=1500)
    clf = daskel.BasCifarClassfier(cfg_path=os.path.join(ctx.root, "configs", "belmarch", "suction_net.cfg"))
    col = clf.args.classes.index("suction")
    labels = frame["labels"]
    half = 24  # 48 x 48 windows, resized to the classifier's 32 x 32

    points = []  # (what, x, y)
    for obj in frame["objects"]:
        x, y = (int(round(v)) for v in obj["centroid"])
        points.append(("%s %d, middle" % (obj["kind"], obj["id"]), x, y))
        row = labels[y]
        edge = x
        while edge + 1 < row.size and row[edge + 1] == obj["id"]:
            edge += 1
        points.append(("%s %d, right outline" % (obj["kind"], obj["id"]), edge, y))
    points.append(("bare table", 40, 440))
    points = [p for p in points if half <= p[1] < rgbd.width - half and half <= p[2] < rgbd.height - half]

    windows = [rgbd.crop(left=x - half, top=y - half, right=x + half, bottom=y + half) for _, x, y in points]
    t = time.time()
    probs = clf.predict_rgbds(windows)
    took = time.time() - t
    print("suction classifier: %d patches scored in one call, %.1f ms" % (len(windows), took * 1000))
    for (what, x, y), p in zip(points, probs[:, col]):
        print("  %-28s (%3d, %3d)  suction %.3f" % (what, x, y, p))
