"""Reads animated and still PNGs with Pillow for apng_test, which compares.

  apng_judge.py play FILE RAW
      FILE's frames, as Pillow composes them, into RAW (RGBA, one after the
      other); prints "loop N", then "frame DURATION_MS DISPOSAL BLEND" for
      each.
  apng_judge.py dir DIR PREFIX RAW
      the files DIR/PREFIX<n>.png that apngdis writes, in the order of n,
      into RAW; prints "frame NUM/DEN" for each from DIR/PREFIX<n>.txt.
  apng_judge.py stills RAW FILE...
      each FILE into RAW.
"""
import os
import re
import sys

from PIL import Image


def play(path, raw):
    with Image.open(path) as im, open(raw, "wb") as out:
        print("loop", im.info.get("loop"))
        for i in range(getattr(im, "n_frames", 1)):
            im.seek(i)
            out.write(im.convert("RGBA").tobytes())
            print("frame", repr(float(im.info.get("duration", 0))),
                  im.info.get("disposal"), im.info.get("blend"))


def directory(folder, prefix, raw):
    pattern = re.compile(re.escape(prefix) + r"(\d+)\.png$")
    numbered = sorted((int(m.group(1)), name) for name in os.listdir(folder)
                      for m in [pattern.match(name)] if m)
    with open(raw, "wb") as out:
        for _, name in numbered:
            with Image.open(os.path.join(folder, name)) as im:
                out.write(im.convert("RGBA").tobytes())
            with open(os.path.join(folder, name[:-4] + ".txt")) as delay:
                print("frame", delay.read().strip().removeprefix("delay="))


def stills(raw, paths):
    with open(raw, "wb") as out:
        for path in paths:
            with Image.open(path) as im:
                out.write(im.convert("RGBA").tobytes())


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "play":
        play(sys.argv[2], sys.argv[3])
    elif command == "dir":
        directory(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        stills(sys.argv[2], sys.argv[3:])
