"""Writes tests/data/drovane_kept.json: the grips the classifier grip
detector keeps on the frames of tests/python/drovane_cases.py. Run by hand
with a build whose search is trusted; the test then holds every later search
to exactly these grips.

    PYTHONPATH=build/python /usr/bin/python3 tools/make_drovane_kept.py
"""
import contextlib
import io
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import drovane_cases  # noqa: E402


def main():
    kept = {}
    for name in drovane_cases.CASES:
        with contextlib.redirect_stdout(io.StringIO()):  # the detector's timing lines
            kept[name] = drovane_cases.kept_grips(name)
        print(name, len(kept[name]), file=sys.stderr)
    with open(drovane_cases.KEPT, "w") as f:  # one grip a line
        f.write("{\n" + ",\n".join(
            "%s: [\n%s\n]" % (json.dumps(name), ",\n".join(json.dumps(g) for g in grips))
            for name, grips in kept.items()) + "\n}\n")


if __name__ == "__main__":
    main()
