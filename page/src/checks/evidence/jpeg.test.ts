import { describe, expect, it } from "vitest";
import { jpegOutputSize } from "./jpeg";

describe("jpegOutputSize", () => {
  it.each([
    { w: 600, h: 400, out: [600, 400] }, // narrow enough: untouched
    { w: 640, h: 360, out: [640, 360] },
    { w: 1280, h: 720, out: [640, 360] },
    { w: 1920, h: 1080, out: [640, 360] },
    { w: 1280, h: 5, out: [640, 3] }, // 2.5 rounds up
    { w: 1280, h: 3, out: [640, 2] }, // 1.5 rounds up
    { w: 1920, h: 1, out: [640, 1] }, // 0.33 would be 0: at least 1
    { w: 3000, h: 1, out: [640, 1] },
    { w: 1366, h: 768, out: [640, 360] }, // 359.8
    { w: 641, h: 481, out: [640, 480] }, // 480.25
  ])("$w × $h → $out", ({ w, h, out }) => {
    expect(jpegOutputSize(w, h)).toEqual({ width: out[0], height: out[1] });
  });

  it.each([[0, 10], [10, 0], [-5, 5], [1.5, 4], [Number.NaN, 2]])("has no size for %s × %s", (w, h) => {
    expect(jpegOutputSize(w, h)).toBeNull();
  });
});
