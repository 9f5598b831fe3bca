// The pictures the OCR engine reads. The page hands the engine's worker the pixels of the area to
// read as the host gave them (RGBA, a copy of the area's rows), with the size to read them at; the
// worker reduces them where asked into a PNM picture, which the engine takes without decoding work.
// The colours stay: the engine thresholds a colour picture its own way, and a grey made beforehand
// lost the dot of a host in a light address bar. The page's main thread does no more than the copy.

import type { Area } from "./address-bar";

// "ZRAW", then width, height, area x, y, width, height, output width, height (32-bit, little
// endian), then the picture's RGBA pixels. The page makes the picture its area's pixels alone.
const MAGIC = [0x5a, 0x52, 0x41, 0x57];
const FIELDS = 8;
const HEADER_BYTES = MAGIC.length + FIELDS * 4;

export interface Pixels {
  width: number;
  height: number;
  rgba: Uint8Array;
}

const whole = (n: number) => Number.isInteger(n) && n >= 0 && n <= 0xffff;

// The pixels of the strip's area (copied row by row: the worker gets no more than it reads), with
// the size to read them at; throws on an area outside the strip, an output larger than the area,
// or pixels that do not fill the strip.
export function rawPicture(strip: Pixels, from: Area, to: { width: number; height: number }): Uint8Array {
  checkFields([strip.width, strip.height, from.x, from.y, from.width, from.height, to.width, to.height], strip.rgba.length);
  const fields = [from.width, from.height, 0, 0, from.width, from.height, to.width, to.height];
  const row = from.width * 4;
  const bytes = new Uint8Array(HEADER_BYTES + row * from.height);
  bytes.set(MAGIC, 0);
  const view = new DataView(bytes.buffer);
  fields.forEach((v, i) => view.setUint32(MAGIC.length + 4 * i, v, true));
  for (let r = 0; r < from.height; r++) {
    const at = ((from.y + r) * strip.width + from.x) * 4;
    bytes.set(strip.rgba.subarray(at, at + row), HEADER_BYTES + r * row);
  }
  return bytes;
}

function checkFields([width, height, x, y, w, h, outW, outH]: number[], pixelBytes: number): void {
  if (![width, height, x, y, w, h, outW, outH].every(whole)) throw new Error("picture sizes out of range");
  if (pixelBytes !== width * height * 4) throw new Error(`${pixelBytes} pixel bytes for a ${width}×${height} picture`);
  if (w < 1 || h < 1 || x + w > width || y + h > height) throw new Error("the area lies outside the picture");
  if (outW < 1 || outH < 1 || outW > w || outH > h) throw new Error("the picture is only ever reduced");
}

export function isRawPicture(bytes: Uint8Array): boolean {
  return bytes.length >= HEADER_BYTES && MAGIC.every((b, i) => bytes[i] === b);
}

// For each output pixel along one axis: the source pixels it covers and how much of each (area
// averaging, so a reduction keeps thin strokes as fainter ones instead of dropping them).
function coverage(from: number, to: number): { first: Int32Array; weights: Float32Array[] } {
  const step = from / to;
  const first = new Int32Array(to);
  const weights: Float32Array[] = [];
  for (let o = 0; o < to; o++) {
    const start = o * step;
    const end = Math.min(from, start + step);
    const i0 = Math.floor(start);
    const i1 = Math.min(from, Math.ceil(end));
    const w = new Float32Array(i1 - i0);
    for (let i = i0; i < i1; i++) w[i - i0] = (Math.min(end, i + 1) - Math.max(start, i)) / step;
    first[o] = i0;
    weights.push(w);
  }
  return { first, weights };
}

// The area of a raw picture, reduced to its output size, as a binary PPM file (alpha dropped).
// Throws on a malformed raw picture.
export function pnmPicture(raw: Uint8Array): Uint8Array {
  if (!isRawPicture(raw)) throw new Error("not a raw picture");
  const view = new DataView(raw.buffer, raw.byteOffset, raw.byteLength);
  const fields = Array.from({ length: FIELDS }, (_, i) => view.getUint32(MAGIC.length + 4 * i, true));
  checkFields(fields, raw.length - HEADER_BYTES);
  const [width, , x, y, w, h, outW, outH] = fields;
  const rgba = raw.subarray(HEADER_BYTES);
  const head = new TextEncoder().encode(`P6\n${outW} ${outH}\n255\n`);
  const pnm = new Uint8Array(head.length + outW * outH * 3);
  pnm.set(head, 0);

  // At its own size (the usual case): the area's pixels without their alpha.
  if (outW === w && outH === h) {
    let to = head.length;
    for (let r = 0; r < h; r++) {
      for (let at = ((y + r) * width + x) * 4, end = at + w * 4; at < end; at += 4) {
        pnm[to++] = rgba[at];
        pnm[to++] = rgba[at + 1];
        pnm[to++] = rgba[at + 2];
      }
    }
    return pnm;
  }

  // Across (each row of the area), then down; three channels a pixel.
  const across = coverage(w, outW);
  const narrow = new Float32Array(outW * h * 3);
  for (let r = 0; r < h; r++) {
    const row = ((y + r) * width + x) * 4;
    for (let o = 0; o < outW; o++) {
      const ws = across.weights[o];
      let red = 0;
      let green = 0;
      let blue = 0;
      for (let k = 0, i = row + across.first[o] * 4; k < ws.length; k++, i += 4) {
        red += rgba[i] * ws[k];
        green += rgba[i + 1] * ws[k];
        blue += rgba[i + 2] * ws[k];
      }
      const to = (r * outW + o) * 3;
      narrow[to] = red;
      narrow[to + 1] = green;
      narrow[to + 2] = blue;
    }
  }
  const down = coverage(h, outH);
  const rowValues = outW * 3;
  for (let o = 0; o < outH; o++) {
    const ws = down.weights[o];
    const at = head.length + o * rowValues;
    for (let c = 0; c < rowValues; c++) {
      let sum = 0;
      for (let k = 0, i = down.first[o] * rowValues + c; k < ws.length; k++, i += rowValues) sum += narrow[i] * ws[k];
      pnm[at + c] = Math.min(255, Math.max(0, Math.round(sum)));
    }
  }
  return pnm;
}
