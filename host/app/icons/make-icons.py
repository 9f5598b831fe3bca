#!/usr/bin/python3
"""Draws the program icon: a leather tag with a stitched edge, a cream "Z" and a green dot.

Run with the system Python (python3-pil); the PNGs it writes are committed, so the build
does not need Pillow.
"""
from pathlib import Path

from PIL import Image, ImageDraw

LEATHER = (91, 58, 34, 255)
LEATHER_DARK = (67, 41, 26, 255)
CREAM = (251, 239, 207, 255)
STITCH = (232, 206, 150, 255)
GREEN = (127, 207, 106, 255)
SIZES = (16, 22, 24, 32, 48, 64, 128, 256)
BIG = 1024  # drawn large, then scaled down for smooth edges


def dashed_rounded_rect(draw, box, radius, dash, gap, width, fill):
    """A dashed outline along a rounded rectangle, walked as a polyline."""
    import math

    x0, y0, x1, y1 = box
    points = []
    corners = (
        (x1 - radius, y0 + radius, -90),
        (x1 - radius, y1 - radius, 0),
        (x0 + radius, y1 - radius, 90),
        (x0 + radius, y0 + radius, 180),
    )
    for cx, cy, start in corners:
        for step in range(0, 91, 3):
            a = math.radians(start + step)
            points.append((cx + radius * math.cos(a), cy + radius * math.sin(a)))
    points.append(points[0])
    on, left = True, dash
    for (ax, ay), (bx, by) in zip(points, points[1:]):
        seg = math.hypot(bx - ax, by - ay)
        pos = 0.0
        while pos < seg:
            run = min(left, seg - pos)
            t0, t1 = pos / seg, (pos + run) / seg
            if on:
                draw.line(
                    [(ax + (bx - ax) * t0, ay + (by - ay) * t0), (ax + (bx - ax) * t1, ay + (by - ay) * t1)],
                    fill=fill,
                    width=width,
                )
            pos += run
            left -= run
            if left <= 0:
                on = not on
                left = dash if on else gap


def draw_icon() -> Image.Image:
    img = Image.new("RGBA", (BIG, BIG), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    m = 40
    d.rounded_rectangle((m, m + 24, BIG - m, BIG - m + 8), radius=200, fill=LEATHER_DARK)  # shadow edge
    d.rounded_rectangle((m, m, BIG - m, BIG - m), radius=200, fill=LEATHER)
    dashed_rounded_rect(d, (m + 58, m + 58, BIG - m - 58, BIG - m - 58), 150, 46, 30, 16, STITCH)
    # The "Z": top bar, diagonal, bottom bar, as one thick stroke.
    w = 120
    left, right, top, bottom = 270, 754, 270, 754
    d.line([(left, top), (right, top)], fill=CREAM, width=w)
    d.line([(right - 20, top + 30), (left + 20, bottom - 30)], fill=CREAM, width=w + 10)
    d.line([(left, bottom), (right - 90, bottom)], fill=CREAM, width=w)
    for x, y in ((left, top), (right, top), (left, bottom)):
        d.ellipse((x - w / 2, y - w / 2, x + w / 2, y + w / 2), fill=CREAM)
    # The green dot: "zelked in".
    r = 82
    cx, cy = 772, 760
    d.ellipse((cx - r - 22, cy - r - 22, cx + r + 22, cy + r + 22), fill=LEATHER)
    d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=GREEN)
    return img


def main() -> None:
    here = Path(__file__).resolve().parent
    big = draw_icon()
    for size in SIZES:
        big.resize((size, size), Image.LANCZOS).save(here / f"icon-{size}.png", optimize=True)


if __name__ == "__main__":
    main()
