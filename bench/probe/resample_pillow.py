#!/usr/bin/env python3
"""Times Pillow's bilinear resize of the same 2560x1440 RGBA picture to 640x360 (median of N).

CPU time of the thread, as the resampler's benchmark measures it, so that the two compare
fairly on a busy machine; wall time beside it."""
import sys
import time

from PIL import Image

path = sys.argv[1]
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 30
with open(path, "rb") as f:
    picture = Image.frombytes("RGBA", (2560, 1440), f.read())
picture.resize((640, 360), Image.BILINEAR)  # one round untimed, as on our side
cpu = []
wall = []
for _ in range(rounds):
    start_wall = time.perf_counter()
    start_cpu = time.thread_time()
    picture.resize((640, 360), Image.BILINEAR)
    cpu.append((time.thread_time() - start_cpu) * 1000)
    wall.append((time.perf_counter() - start_wall) * 1000)
cpu.sort()
wall.sort()
print(f"Pillow {Image.__version__} BILINEAR 2560x1440 -> 640x360: median CPU {cpu[len(cpu) // 2]:.2f} ms, "
      f"best {cpu[0]:.2f} ms, median wall {wall[len(wall) // 2]:.2f} ms ({rounds} rounds)")
