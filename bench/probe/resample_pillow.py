#!/usr/bin/env python3
"""Times Pillow's bilinear resize of the same 2560x1440 RGBA picture to 640x360 (median of N)."""
import sys
import time

from PIL import Image

path = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
with open(path, "rb") as f:
    picture = Image.frombytes("RGBA", (2560, 1440), f.read())
times = []
for _ in range(rounds):
    start = time.perf_counter()
    picture.resize((640, 360), Image.BILINEAR)
    times.append((time.perf_counter() - start) * 1000)
times.sort()
print(f"Pillow {Image.__version__} BILINEAR 2560x1440 -> 640x360: median {times[len(times) // 2]:.2f} ms, "
      f"best {times[0]:.2f} ms ({rounds} rounds)")
