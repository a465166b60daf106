"""Runs the library's detectors on the bundled sample frame and writes drawings to --out.

Each file scripts/demo_steps/NN_name.py is one step, run in name order; it
defines run(ctx) and prints what it found. ctx.out is the output folder and
ctx.root the source folder; steps may leave values on ctx for later steps."""
import argparse
import importlib.util
import os
import sys
import traceback
import types


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", default="out")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    here = os.path.dirname(os.path.abspath(__file__))
    ctx = types.SimpleNamespace(out=os.path.abspath(args.out), root=os.path.dirname(here))
    steps_dir = os.path.join(here, "demo_steps")
    failed = 0
    for name in sorted(os.listdir(steps_dir)):
        if not name.endswith(".py"):
            continue
        spec = importlib.util.spec_from_file_location(name[:-3], os.path.join(steps_dir, name))
        mod = importlib.util.module_from_spec(spec)
        print("== %s" % name[:-3])
        try:
            spec.loader.exec_module(mod)
            mod.run(ctx)
        except Exception:  # one failing step does not hide the others
            traceback.print_exc()
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
