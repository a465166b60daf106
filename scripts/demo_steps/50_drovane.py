"""Classifier grip detector: edge pairs in turned copies of the sample frame,
kept by their prior and ranked by the shipped grip classifier."""
import os


def run(ctx):
    import cv2
    from zorvex.platform import scenes
    from zorvex.processing import drovane

    samples = os.path.join(ctx.root, "data", "samples")
    frame = scenes.load_sample(samples, "frame1")
    det = drovane.GripDetector(cfg_path=os.path.join(samples, "drovane.cfg"))
    grips = det.predict_dict({"depth": frame["depth"], "rgb": frame["color"]}) or []

    im = frame["color"].copy()
    for rank, g in enumerate(grips):
        x1, y1, x2, y2 = (int(round(v)) for v in g["plates"])
        colour = (0, 0, 255) if rank == 0 else (0, 255, 0)
        cv2.line(im, (x1, y1), (x2, y2), colour, 2)
        cv2.circle(im, (x1, y1), 3, (255, 0, 0), -1)
        cv2.circle(im, (x2, y2), 3, (255, 0, 0), -1)
    path = os.path.join(ctx.out, "drovane_grips.png")
    scenes.write_png(path, im)

    labels = frame["labels"]
    hit = {int(labels[g["center"][1], g["center"][0]]) for g in grips} - {0}
    standing = sum(1 for o in frame["objects"] if o["standing"])
    print("drovane: %d grips on %d of %d standing objects -> %s" % (len(grips), len(hit), standing, path))
    for g in grips[:5]:
        print("  score %.3f  prior %.2f  centre %s  angle %s  gap %d px" %
              (g["score"], g["prior"], g["center"], g["angle"], g["width"]))
