import { describe, expect, it } from "vitest";
import { isRawPicture, pnmPicture, rawPicture } from "./ocr-picture";
import { pictureForReading } from "./reading-picture";

// A picture from rows of grey levels (each pixel R = G = B = level), or of [r, g, b] pixels.
function pixels(rows: (number | [number, number, number])[][]) {
  const height = rows.length;
  const width = rows[0].length;
  const rgba = new Uint8Array(width * height * 4);
  rows.flat().forEach((p, i) => rgba.set([...(typeof p === "number" ? [p, p, p] : p), 255], i * 4));
  return { width, height, rgba };
}

// The PPM's size and pixels, row by row: a grey pixel (R = G = B) as its level, others as [r, g, b].
function readPpm(pnm: Uint8Array): { width: number; height: number; rows: (number | number[])[][] } {
  const head = new TextDecoder().decode(pnm.subarray(0, 20)).match(/^P6\n(\d+) (\d+)\n255\n/);
  if (!head) throw new Error("not a PPM");
  const [width, height] = [Number(head[1]), Number(head[2])];
  const body = pnm.subarray(head[0].length);
  expect(body.length).toBe(width * height * 3);
  const pixel = (i: number) => {
    const [r, g, b] = body.subarray(i * 3, i * 3 + 3);
    return r === g && g === b ? r : [r, g, b];
  };
  return { width, height, rows: Array.from({ length: height }, (_, r) => Array.from({ length: width }, (_, c) => pixel(r * width + c))) };
}

describe("the picture the OCR engine reads", () => {
  const strip = pixels([
    [0, 40, 80, 120],
    [10, 50, 90, 130],
    [20, 60, 100, 140],
  ]);

  it.each([
    { name: "the whole picture at its size", from: [0, 0, 4, 3], to: [4, 3], rows: [[0, 40, 80, 120], [10, 50, 90, 130], [20, 60, 100, 140]] },
    { name: "an area, cut out", from: [1, 1, 2, 2], to: [2, 2], rows: [[50, 90], [60, 100]] },
    { name: "halved: each pixel the mean of the four it covers", from: [0, 0, 4, 2], to: [2, 1], rows: [[25, 105]] },
    // 3 → 2 across: the middle source pixel counts half to each output pixel.
    { name: "reduced by a fraction: pixels weighed by how much of each is covered", from: [0, 0, 3, 1], to: [2, 1], rows: [[13, 67]] },
    { name: "down to one pixel", from: [0, 0, 4, 3], to: [1, 1], rows: [[70]] },
  ])("$name", ({ from, to, rows }) => {
    const [x, y, width, height] = from;
    const raw = rawPicture(strip, { x, y, width, height }, { width: to[0], height: to[1] });
    expect(isRawPicture(raw)).toBe(true);
    expect(readPpm(pnmPicture(raw))).toEqual({ width: to[0], height: to[1], rows });
  });

  it("the worker is handed the area's pixels alone", () => {
    const raw = rawPicture(strip, { x: 1, y: 1, width: 2, height: 2 }, { width: 2, height: 2 });
    expect(raw.length).toBeLessThan(60);
    expect(readPpm(pnmPicture(raw)).rows).toEqual([[50, 90], [60, 100]]);
  });

  it.each([
    { name: "colours are kept", to: 4, rows: [[[255, 0, 0], [0, 255, 0], [0, 0, 255], [0, 255, 255]]] },
    { name: "colours are averaged channel by channel", to: 2, rows: [[[128, 128, 0], [0, 128, 255]]] },
  ])("$name", ({ to, rows }) => {
    const colours = pixels([[[255, 0, 0], [0, 255, 0], [0, 0, 255], [0, 255, 255]]]);
    const raw = rawPicture(colours, { x: 0, y: 0, width: 4, height: 1 }, { width: to, height: 1 });
    expect(readPpm(pnmPicture(raw)).rows).toEqual(rows);
  });

  it.each([
    { name: "an area past the right edge", picture: strip, from: [3, 0, 2, 1], to: [2, 1], error: "outside the picture" },
    { name: "an empty area", picture: strip, from: [0, 0, 0, 1], to: [1, 1], error: "outside the picture" },
    { name: "an enlargement", picture: strip, from: [0, 0, 2, 2], to: [3, 2], error: "only ever reduced" },
    { name: "pixels that do not fill the picture", picture: { ...strip, rgba: strip.rgba.subarray(4) }, from: [0, 0, 1, 1], to: [1, 1], error: "pixel bytes" },
    { name: "a fractional area", picture: strip, from: [0.5, 0, 1, 1], to: [1, 1], error: "out of range" },
  ])("refuses $name", ({ picture, from, to, error }) => {
    const [x, y, width, height] = from;
    expect(() => rawPicture(picture, { x, y, width, height }, { width: to[0], height: to[1] })).toThrow(error);
  });

  it.each([
    { name: "an image file", bytes: new Uint8Array([0x89, 0x50, 0x4e, 0x47, 13, 10, 26, 10]), error: "not a raw picture" },
    { name: "a raw picture cut short", bytes: rawPicture(strip, { x: 0, y: 0, width: 4, height: 3 }, { width: 4, height: 3 }).subarray(0, 60), error: "pixel bytes" },
  ])("the worker refuses $name", ({ bytes, error }) => {
    expect(() => pnmPicture(bytes)).toThrow(error);
  });

  it.each([
    { name: "a picture 3000 pixels wide is reduced to 2400", width: 3000, want: [2400, 2] },
    { name: "one 1200 pixels wide is not enlarged", width: 1200, want: [1200, 2] },
  ])("$name", async ({ width, want }) => {
    const picture = { width, height: 2, rgba: new Uint8Array(width * 2 * 4).fill(200) };
    const prepared = await pictureForReading(picture, "full");
    expect([prepared?.width, prepared?.height]).toEqual(want);
    const ppm = readPpm(pnmPicture(prepared!.bytes));
    expect([ppm.width, ppm.height]).toEqual(want);
    expect(new Set(ppm.rows.flat())).toEqual(new Set([200]));
  });

  it("a picture without pixels gives none", async () => {
    expect(await pictureForReading({ width: 0, height: 0, rgba: new Uint8Array() }, "full")).toBeUndefined();
  });
});
