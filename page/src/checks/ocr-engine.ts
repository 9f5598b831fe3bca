// The OCR engine, built as its own script in the page's "ocr" folder and loaded at the first read:
// tesseract.js with its WebAssembly core and the English LSTM model, all served by the program.
// The engine runs in a worker of its own, so reading never holds up the page's main thread.

import { OEM, PSM, createWorker } from "tesseract.js";
import type { OcrEngine } from "./text-reader";

// A module using one SIMD instruction: engines that accept it get the faster core.
const SIMD_PROBE = new Uint8Array([
  0, 97, 115, 109, 1, 0, 0, 0, 1, 5, 1, 96, 0, 1, 123, 3, 2, 1, 0, 10, 10, 1, 8, 0, 65, 0, 253, 15, 253, 98, 11,
]);

export function coreFile(): string {
  let simd = false;
  try {
    simd = WebAssembly.validate(SIMD_PROBE);
  } catch {
    simd = false;
  }
  return simd ? "tesseract-core-simd-lstm.js" : "tesseract-core-lstm.js";
}

// `folder` is the absolute address of the "ocr" folder, without a trailing slash.
export async function startEngine(folder: string): Promise<OcrEngine> {
  const worker = await createWorker("eng", OEM.LSTM_ONLY, {
    // The worker is started from its own file, not through a blob: address.
    workerBlobURL: false,
    workerPath: `${folder}/worker.min.js`,
    corePath: `${folder}/${coreFile()}`,
    langPath: folder,
    gzip: true,
    // The model ships with the program; a copy in the page's database would only take space.
    cacheMethod: "none",
  });
  try {
    await worker.setParameters({ tessedit_pageseg_mode: PSM.SPARSE_TEXT });
  } catch (error) {
    await worker.terminate().catch(() => undefined);
    throw error;
  }
  return {
    async recognize(png: Uint8Array): Promise<string> {
      const result = await worker.recognize(new Blob([png as Uint8Array<ArrayBuffer>], { type: "image/png" }));
      return result.data.text;
    },
  };
}
