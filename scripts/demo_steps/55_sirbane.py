"""Instance-mask grip detector: grips across every object's mask of the sample
frame, one chosen (red), in the plain form and in the viewer form."""
import json
import os
import types


def run(ctx):
    import numpy as np
    from zorvex.platform import scenes, velcor
    from zorvex.processing import sirbane

    samples = os.path.join(ctx.root, "data", "samples")
    frame = scenes.load_sample(samples, "frame1")
    with open(os.path.join(samples, "instance_grip_params.json")) as f:
        params = json.load(f)
    params["config_file"] = os.path.join(samples, params["config_file"])
    args = types.SimpleNamespace(**params)  # the detector reads its settings as attributes

    # The frame in RGB order, so that the chosen grip (255, 0, 0) is red.
    rgb = np.ascontiguousarray(frame["color"][:, :, ::-1])
    rgbd = velcor.RGBD(rgb=rgb, depth=frame["depth"],
                       workspace=velcor.WorkSpace(bbox=(60, 40, 600, 460)))

    det = sirbane.GripMaskRCNNModel(args=args)
    det.get_model()
    out = det.find_grip_pose(rgbd)
    path = os.path.join(ctx.out, "sirbane_grips.png")
    scenes.write_png(path, np.ascontiguousarray(out[:, :, ::-1]))

    gui = sirbane.GripMaskRCNNGUiObj(args=args)
    gui.get_model()
    view = gui.gui_process_single(rgbd, method_ind=0, filename="frame1")
    view_path = os.path.join(ctx.out, "sirbane_viewer.png")
    scenes.write_png(view_path, np.ascontiguousarray(view[:, :, ::-1]))

    red = int((out == (255, 0, 0)).all(axis=2).sum())
    print("sirbane: chosen grip drawn in %d red pixels -> %s; viewer form -> %s" % (red, path, view_path))
