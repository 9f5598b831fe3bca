import { describe, expect, test } from "vitest";
import { pictureRecords, readImagePack } from "./imagepack";

// A pack as the host writes it: count, then width, height and pixels per picture.
function pack(count: number, pictures: Array<{ width: number; height: number; fill?: number; bytes?: number }>): ArrayBuffer {
  const parts: number[] = [];
  const u32 = (v: number) => parts.push(v & 0xff, (v >>> 8) & 0xff, (v >>> 16) & 0xff, (v >>> 24) & 0xff);
  u32(count);
  for (const p of pictures) {
    u32(p.width);
    u32(p.height);
    const n = p.bytes ?? p.width * p.height * 4;
    for (let i = 0; i < n; i++) parts.push(((p.fill ?? 0) + i) & 0xff);
  }
  return new Uint8Array(parts).buffer;
}

describe("readImagePack", () => {
  test("reads every picture in order, as views of the reply", () => {
    const bytes = pack(2, [{ width: 2, height: 1, fill: 10 }, { width: 1, height: 2, fill: 50 }]);
    const pictures = readImagePack(bytes);
    expect(pictures.map((p) => [p.width, p.height])).toEqual([[2, 1], [1, 2]]);
    expect(Array.from(pictures[0].rgba)).toEqual([10, 11, 12, 13, 14, 15, 16, 17]);
    expect(Array.from(pictures[1].rgba)).toEqual([50, 51, 52, 53, 54, 55, 56, 57]);
    expect(pictures[1].rgba.buffer).toBe(bytes);
  });

  test.each([
    ["no picture", pack(0, []), 0],
    ["a count larger than the pictures present", pack(2, [{ width: 2, height: 2 }]), 1],
    ["the second picture truncated", pack(2, [{ width: 1, height: 1 }, { width: 2, height: 2, bytes: 15 }]), 1],
    ["a header cut short", pack(2, [{ width: 1, height: 1 }]).slice(0, 4 + 8 + 4 + 5), 1],
    ["zero width ends the pack", pack(3, [{ width: 1, height: 1 }, { width: 0, height: 5, bytes: 0 }, { width: 1, height: 1 }]), 1],
    ["zero height (a strip of a 0-high window)", pack(1, [{ width: 7, height: 0, bytes: 0 }]), 0],
    ["sizes far past the end", pack(1, [{ width: 0xffffffff, height: 0xffffffff, bytes: 4 }]), 0],
  ])("%s", (_name, bytes, expected) => {
    expect(readImagePack(bytes)).toHaveLength(expected);
  });

  test("a reply shorter than the count fails", () => {
    expect(() => readImagePack(new Uint8Array([1, 0, 0]).buffer)).toThrow();
  });

  test("takes a view of a larger buffer too", () => {
    const inner = new Uint8Array(pack(1, [{ width: 1, height: 1, fill: 9 }]));
    const outer = new Uint8Array(inner.length + 6);
    outer.set(inner, 3);
    const [picture] = readImagePack(outer.subarray(3, 3 + inner.length));
    expect(Array.from(picture.rgba)).toEqual([9, 10, 11, 12]);
  });
});

describe("pictureRecords", () => {
  test("copies each picture into a canvas of its size", () => {
    const drawn: Array<{ width: number; height: number; data: number[] }> = [];
    class FakeImageData {
      constructor(readonly data: Uint8ClampedArray, readonly width: number, readonly height: number) {}
    }
    (globalThis as Record<string, unknown>).ImageData ??= FakeImageData;
    const makeCanvas = (width: number, height: number) =>
      ({
        width,
        height,
        getContext: () => ({
          putImageData: (image: FakeImageData) => drawn.push({ width: image.width, height: image.height, data: Array.from(image.data) }),
        }),
      }) as unknown as OffscreenCanvas;
    const records = pictureRecords(pack(2, [{ width: 1, height: 1, fill: 1 }, { width: 2, height: 1, fill: 100 }]), makeCanvas);
    expect(records.map((r) => [r.width, r.height, (r.image as OffscreenCanvas).width])).toEqual([[1, 1, 1], [2, 1, 2]]);
    expect(drawn[1].data).toEqual([100, 101, 102, 103, 104, 105, 106, 107]);
  });
});
