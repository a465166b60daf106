"""The RGB-D frame: built from arrays, cut to its workspace, padded to the odd
square and turned; the three views are written to out/frame.png."""
import os

import numpy as np


def scene(h=240, w=320):
    """A generated frame: a table plane with a box and a cylinder on it."""
    yy, xx = np.mgrid[0:h, 0:w]
    depth = (900 + 0.3 * yy).astype(np.uint16)  # the table tilts away
    rgb = np.zeros((h, w, 3), np.uint8)
    rgb[..., 0] = 90
    rgb[..., 1] = (60 + 0.3 * yy).astype(np.uint8)
    rgb[..., 2] = 60
    box = (slice(80, 150), slice(100, 170))
    depth[box] = 780
    rgb[box] = (40, 40, 200)
    disk = (xx - 220) ** 2 + (yy - 150) ** 2 < 30 ** 2
    depth[disk] = 800
    rgb[disk] = (200, 160, 40)
    depth[20:24, 10:40] = 0  # a patch without depth
    return rgb, depth


def outline(im, bbox, color):
    left, top, right, bottom = bbox
    im[top, left:right] = color
    im[bottom - 1, left:right] = color
    im[top:bottom, left] = color
    im[top:bottom, right - 1] = color


def run(ctx):
    from zorvex.platform import velcor as V

    rgb, depth = scene()
    ws = V.WorkSpace(bbox=(60, 40, 280, 210), pts=None)
    frame = V.RGBD(rgb=rgb, depth=depth, depth_min=500, depth_max=1200, workspace=ws)
    timer = V.Timer()
    cut = frame.crop()
    timer.pin_time("crop")
    left, top, right, bottom, diag = cut.get_diag_pad_params()
    square = cut.pad(left=left, top=top, right=right, bottom=bottom)
    turned = square.rotate(angle=30)
    timer.pin_time("pad_rotate")

    # the box centre, in the turned square: rotateXY with -angle about the middle pixel
    k = (diag - 1) / 2.0
    bx, by = 135 - ws.left + left, 115 - ws.top + top
    tx, ty = V.ProcUtils().rotateXY(bx, by, -30, (k, k))

    views = [frame.disp(mode="rgb"), cut.disp(mode="depth_jet"), turned.disp(mode="rgb")]
    outline(views[0], ws.bbox, (0, 255, 0))
    ix, iy = int(round(tx)), int(round(ty))
    views[2][max(iy - 3, 0):iy + 4, max(ix - 3, 0):ix + 4] = (0, 255, 255)
    height = max(v.shape[0] for v in views)
    panel = np.zeros((height, sum(v.shape[1] for v in views) + 20, 3), np.uint8)
    x = 0
    for v in views:
        panel[:v.shape[0], x:x + v.shape[1]] = v
        x += v.shape[1] + 10
    path = os.path.join(ctx.out, "frame.png")
    written = V.write_image(path, panel)
    timer.pin_time("draw")

    print("frame %dx%d, workspace %s, invalid depth %.1f%%"
          % (frame.height, frame.width, ws.bbox, 100 * frame.invalid_depth_rate()))
    print("workspace cut %dx%d, padded to the odd square %d, turned by 30 degrees"
          % (cut.height, cut.width, diag))
    print("box centre (135, 115): in workspace %s, centre bias %.2f; in the turned square at (%.1f, %.1f)"
          % (bool(ws.contain_points(pts=[(135, 115)])[0]), ws.center_bias(pt=(135, 115)), tx, ty))
    print(timer.pin_times_str())
    print("wrote %s" % path if written else "could not write %s" % path)
