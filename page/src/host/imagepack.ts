// The binary reply of the host's `screens` and `window_top`: a little-endian 32-bit count, then per
// picture a 32-bit width, a 32-bit height and width × height × 4 RGBA bytes.

export interface PackPicture {
  width: number;
  height: number;
  // A view of this picture's pixels inside the reply (no copy).
  rgba: Uint8Array;
}

// The pictures of a pack. A pack that ends early or is damaged yields the pictures before the
// damage; only a reply too short to hold the count is an error.
export function readImagePack(bytes: ArrayBuffer | ArrayBufferView): PackPicture[] {
  const view = ArrayBuffer.isView(bytes)
    ? new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength)
    : new DataView(bytes);
  if (view.byteLength < 4) throw new Error("the picture pack is shorter than its count");
  const count = view.getUint32(0, true);
  const pictures: PackPicture[] = [];
  let at = 4;
  while (pictures.length < count) {
    if (view.byteLength - at < 8) break;
    const width = view.getUint32(at, true);
    const height = view.getUint32(at + 4, true);
    at += 8;
    if (width === 0 || height === 0) break;
    const length = width * height * 4; // may be huge (inexact) for damaged sizes: then it fails the bound
    if (length > view.byteLength - at) break;
    pictures.push({ width, height, rgba: new Uint8Array(view.buffer, view.byteOffset + at, length) });
    at += length;
  }
  return pictures;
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
