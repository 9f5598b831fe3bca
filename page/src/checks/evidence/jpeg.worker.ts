// Encodes snapshot pictures off the page's thread. A worker without a canvas of its own says so
// once, and the page then encodes on its own canvas.
import { encodeOnCanvas, type EncodeAnswer, type EncodeRequest } from "./jpeg";

const scope = self as unknown as Worker;

if (typeof OffscreenCanvas === "undefined") {
  scope.postMessage("no-canvas");
} else {
  scope.onmessage = async (event: MessageEvent<EncodeRequest>) => {
    const { id, width, height, pixels } = event.data;
    const jpeg = await encodeOnCanvas({ width, height, data: new Uint8ClampedArray(pixels) });
    const answer: EncodeAnswer = { id, jpeg: jpeg ? (jpeg.buffer as ArrayBuffer) : null };
    scope.postMessage(answer, jpeg ? [jpeg.buffer as ArrayBuffer] : []);
  };
}
