"""The playback cases, as the MNG writer, the benchmark's own writer and
ImageMagick make them."""
import subprocess


# name, width, height, delays (ms) in turn, frames, loops, how it is written
CASES = [
    ("64x64 @ 100 ms", 64, 64, [100], 8, True, "ticks"),
    ("320x240 @ 20 ms", 320, 240, [20], 8, True, "ticks"),
    ("1000x1000 @ 40 ms", 1000, 1000, [40], 4, True, "ticks"),
    ("50/150 ms", 64, 64, [50, 150], 8, True, "fram"),
    ("still", 320, 240, [], 1, False, "still"),
    ("5 frames, once", 64, 64, [100], 5, False, "ticks"),
    # a LOOP that never ends: the probe never sees it come round, and plays
    # ahead of the view for as long as the view plays
    ("endless LOOP 320x240 @ 20 ms", 320, 240, [20], 8, True, "loop"),
]


# A stream of many images, about 10 MB, for what the check and the probe
# cost on a large file: 64 x 64 frames, each its own image, played once.
MANY_IMAGES = ("10 MB of 64x64 images", 64, 64, [100], 900, False, "ticks")


PALETTE_CASE = ("ImageMagick palette, 50 frames of 320x240 @ 40 ms", 320, 240, [40], 50, True,
                "imagemagick")


def make_case(build, case, path):
    name, w, h, delays, n, loop, how = case
    mkmng = str(build / "mngwriter" / "mkmng")
    if how == "still":
        cmd = [mkmng, "still", str(w), str(h), path]
    elif how == "loop":
        cmd = [str(build / "bench" / "mkbench"), "loop", str(w), str(h), str(delays[0]), str(n),
               path]
    elif how == "imagemagick":
        palette_animation(path)
        return
    elif how == "ticks":  # one tick a frame, as ImageMagick writes constant delays
        cmd = [mkmng, "ticks", str(w), str(h), str(1000 // delays[0]), str(n), "1" if loop else "0",
               path]
    else:
        cmd = [mkmng, "anim", str(w), str(h), ",".join(map(str, delays)), str(n),
               "1" if loop else "0", path]
    subprocess.run(cmd, check=True)


def palette_animation(path):
    """50 frames of a few colours, written by ImageMagick: palette images."""
    cmd = ["convert", "-size", "320x240", "-delay", "4"]
    for i in range(50):
        x = 20 + i * 5
        cmd += ["(", "xc:#203050", "-fill", "#e0c020", "-draw", f"rectangle {x},60 {x + 40},180",
                "-fill", "#c03020", "-draw", f"circle 160,{40 + i * 3} 160,{60 + i * 3}", ")"]
    subprocess.run(cmd + ["+antialias", "-depth", "8", "-loop", "0", path], check=True)
