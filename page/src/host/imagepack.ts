// The binary reply of the host's `screens` and `window_top`: a little-endian 32-bit count, then per
// picture a 32-bit width, a 32-bit height and width × height × 4 RGBA bytes.

export interface PackPicture {
  width: number;
  height: number;
  // A view of this picture's pixels inside the reply (no copy).
  rgba: Uint8Array;
}

// A screen of a screens reply sent without its pixels: it is the picture at the same position in
// the reply whose generation the call gave as "since", which has this width and height.
export interface UnchangedScreen {
  width: number;
  height: number;
  unchanged: true;
}

// The top bit of an entry's width marks an unchanged screen in a screens reply.
export const UNCHANGED_FLAG = 0x80000000;

function dataView(bytes: ArrayBuffer | ArrayBufferView): DataView {
  return ArrayBuffer.isView(bytes)
    ? new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
    : new DataView(bytes);
}

function readEntries(
  view: DataView,
  start: number,
  unchangedAllowed: boolean,
): { count: number; entries: (PackPicture | UnchangedScreen)[] } {
  if (view.byteLength - start < 4) throw new Error("the picture pack is shorter than its count");
  const count = view.getUint32(start, true);
  const entries: (PackPicture | UnchangedScreen)[] = [];
  let at = start + 4;
  while (entries.length < count) {
    if (view.byteLength - at < 8) break;
    const field = view.getUint32(at, true);
    const height = view.getUint32(at + 4, true);
    at += 8;
    if (unchangedAllowed && field >= UNCHANGED_FLAG) {
      const width = field - UNCHANGED_FLAG;
      if (width === 0 || height === 0) break;
      entries.push({ width, height, unchanged: true });
      continue;
    }
    const width = field;
    if (width === 0 || height === 0) break;
    const length = width * height * 4; // may be huge (inexact) for damaged sizes: then it fails the bound
    if (length > view.byteLength - at) break;
    entries.push({ width, height, rgba: new Uint8Array(view.buffer, view.byteOffset + at, length) });
    at += length;
  }
  return { count, entries };
}

// The pictures of a pack. A pack that ends early or is damaged yields the pictures before the
// damage; only a reply too short to hold the count is an error.
export function readImagePack(bytes: ArrayBuffer | ArrayBufferView): PackPicture[] {
  return readEntries(dataView(bytes), 0, false).entries as PackPicture[];
}

// The reply of `screens` asked with "since": a little-endian 32-bit generation that names this
// reply (0 names nothing), then a pack in which a screen may be sent as unchanged. Read like a pack:
// damage ends the list, and a damaged reply names nothing (the next reply is then whole); a reply
// too short for the generation and the count is an error.
export function readScreenReply(bytes: ArrayBuffer | ArrayBufferView): {
  generation: number;
  screens: (PackPicture | UnchangedScreen)[];
} {
  const view = dataView(bytes);
  if (view.byteLength < 8) throw new Error("the screens reply is shorter than its generation and count");
  const { count, entries } = readEntries(view, 4, true);
  return { generation: entries.length === count ? view.getUint32(0, true) : 0, screens: entries };
}

// A picture the page can draw: the command wrappers' records.
export interface PictureRecord {
  width: number;
  height: number;
  image: HTMLCanvasElement | OffscreenCanvas;
}

export type CanvasFactory = (width: number, height: number) => HTMLCanvasElement | OffscreenCanvas;

export const offscreenCanvas: CanvasFactory = (width, height) => {
  if (typeof OffscreenCanvas !== "undefined") return new OffscreenCanvas(width, height);
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  return canvas;
};

// Copies each picture's pixels into a canvas of its size, in pack order.
export function pictureRecords(bytes: ArrayBuffer, makeCanvas: CanvasFactory = offscreenCanvas): PictureRecord[] {
  return readImagePack(bytes).map(({ width, height, rgba }) => {
    const image = makeCanvas(width, height);
    const context = image.getContext("2d") as CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D | null;
    if (!context) throw new Error("no 2D drawing context for a picture");
    const pixels = new Uint8ClampedArray(rgba.length);
    pixels.set(rgba);
    context.putImageData(new ImageData(pixels, width, height), 0, 0);
    return { width, height, image };
  });
}
