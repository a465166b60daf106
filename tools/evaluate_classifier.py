"""Accuracy of a shipped patch classifier on a folder of labelled patches.

    PYTHONPATH=build/python /usr/bin/python3 tools/evaluate_classifier.py \
        configs/belmarch/grip_net.cfg DIR [--split test]

DIR is a patch set root as build/bin/make_patch_dataset writes it (the
configuration's base_folder under it, then the split, then one folder per
class). The weights the configuration names classify every patch of the
split; printed: the accuracy, the per-class accuracy and the confusion
(rows: true class, columns: predicted, in class order).

Patch sets of realistic frames: build/bin/make_patch_dataset --realistic-every 1
--test-every 1 --seed 2 --scenes 60 --out DIR (every scene held out, seeds
never used in training).
"""
import argparse
import os
import sys

import numpy as np


def read_patches(folder):
    import cv2

    names = sorted(n for n in os.listdir(folder) if n.endswith(".png"))
    out = []
    for n in names:
        m = cv2.imread(os.path.join(folder, n), cv2.IMREAD_UNCHANGED)
        if m is None:
            raise OSError("cannot read " + os.path.join(folder, n))
        if m.ndim == 3:  # stored BGR, the classifier's arrays are RGB
            m = np.ascontiguousarray(m[:, :, ::-1])
        out.append(m)
    return out


def evaluate(cfg_path, root, split="test", batch=512):
    from zorvex.platform import vision  # noqa: F401  (the network runtime's utilities)
    from zorvex.platform.daskel import BasCifarClassfier

    clf = BasCifarClassfier(cfg_path=cfg_path)
    classes = list(clf.classes)
    base = clf.args.base_folder
    confusion = np.zeros((len(classes), len(classes)), np.int64)
    for t, name in enumerate(classes):
        folder = os.path.join(root, base, split, name)
        patches = read_patches(folder) if os.path.isdir(folder) else []
        for i in range(0, len(patches), batch):
            probs = np.asarray(clf.predict_arrays(patches[i:i + batch]))
            for p in probs.argmax(axis=1):
                confusion[t, p] += 1
    return classes, confusion


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("cfg")
    ap.add_argument("root")
    ap.add_argument("--split", default="test")
    args = ap.parse_args(argv)
    classes, confusion = evaluate(args.cfg, args.root, args.split)
    total = confusion.sum()
    if not total:
        print("no patches under %s" % args.root)
        return 1
    acc = np.trace(confusion) / total
    print("%s on %s/%s: accuracy %.2f%% (%d patches)" % (os.path.basename(args.cfg), args.root, args.split,
                                                       100 * acc, total))
    for t, name in enumerate(classes):
        n = confusion[t].sum()
        print("  %-12s %s  %s" % (name, " ".join("%6d" % v for v in confusion[t]),
                                  "%.2f%%" % (100 * confusion[t, t] / n) if n else "-"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
