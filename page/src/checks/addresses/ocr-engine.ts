// The OCR engine, built as its own script in the page's "ocr" folder and loaded at the first read:
// tesseract.js with its WebAssembly core and the English LSTM model, all served by the program.
// The engine runs in a worker of its own, so reading never holds up the page's main thread.

import { OEM, PSM, createWorker } from "tesseract.js";
import { CORE_MODULE, HEAP_QUESTION } from "./ocr-heap";
import type { OcrEngine, TextLine } from "./text-reader";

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

// The compiled core of an engine ended for another, on its way to the next worker; the page holds
// it only for that hand-over, so an engine ended for want of reads leaves nothing behind.
let handedCore: Promise<WebAssembly.Module | null> = Promise.resolve(null);
const CORE_ANSWER_LIMIT_MS = 2_000;

// tesseract.js settles its start only when the worker fails to load: a failure further on (the
// model, the engine's set-up) reaches its error handler but leaves the start waiting forever, and
// the worker is not handed out until the start succeeds. So the worker is caught as it is made
// (synchronously, inside createWorker) and the first reported failure ends the start and the worker.
// A compiled core is handed to the worker before the engine's first message.
function catchingWorkers<T>(make: () => T, core: WebAssembly.Module | null): { made: T; workers: Worker[] } {
  const workers: Worker[] = [];
  const Original = globalThis.Worker;
  globalThis.Worker = class extends Original {
    constructor(url: string | URL, options?: WorkerOptions) {
      super(url, options);
      workers.push(this);
      if (core) this.postMessage({ [CORE_MODULE]: core });
    }
  };
  try {
    return { made: make(), workers };
  } finally {
    globalThis.Worker = Original;
  }
}

// tesseract.js takes a byte array as it is (one copy, no file reader), though its types do not say so.
const asImage = (picture: Uint8Array) => picture as unknown as Blob;

// Asks the engine's worker one of the page's questions; its answer, or null without a worker.
function ask(w: Worker | undefined, question: string): Promise<unknown> {
  if (!w) return Promise.resolve(null);
  return new Promise((resolve) => {
    const answer = (e: MessageEvent) => {
      const data = e.data as Record<string, unknown> | null;
      if (!data || typeof data !== "object" || !(question in data)) return;
      w.removeEventListener("message", answer);
      resolve(data[question]);
    };
    w.addEventListener("message", answer);
    w.postMessage(question);
  });
}

// `folder` is the absolute address of the "ocr" folder, without a trailing slash; the model is
// taken from `modelFolder`, the same folder unless a test says otherwise.
export async function startEngine(folder: string, modelFolder = folder): Promise<OcrEngine> {
  let failed: (reason: Error) => void = () => undefined;
  const failure = new Promise<never>((_, reject) => (failed = reject));
  // A failure after the start is also reported through the read that met it.
  failure.catch(() => undefined);
  const core = await handedCore;
  handedCore = Promise.resolve(null);
  const { made, workers } = catchingWorkers(() =>
    createWorker("eng", OEM.LSTM_ONLY, {
      // The worker is started from its own file, not through a blob: address: tesseract.js's
      // worker behind a wrapper that also tells the size of the engine's memory.
      workerBlobURL: false,
      workerPath: `${folder}/engine-worker.js`,
      corePath: `${folder}/${coreFile()}`,
      langPath: modelFolder,
      gzip: true,
      // The model ships with the program; a copy in the page's database would only take space.
      cacheMethod: "none",
      errorHandler: (error: unknown) => failed(new Error(`the OCR engine failed: ${String(error)}`)),
    }),
    core,
  );
  let worker: Awaited<typeof made>;
  try {
    worker = await Promise.race([made, failure]);
    await Promise.race([worker.setParameters({ tessedit_pageseg_mode: PSM.SPARSE_TEXT }), failure]);
  } catch (error) {
    for (const w of workers) w.terminate();
    throw error;
  }
  return {
    // `picture`: a raw picture (ocr-picture.ts) or the bytes of an image file.
    async recognize(picture: Uint8Array): Promise<string> {
      const result = await worker.recognize(asImage(picture));
      return result.data.text;
    },
    async recognizeLines(picture: Uint8Array): Promise<{ text: string; lines: TextLine[] }> {
      const { data } = await worker.recognize(asImage(picture), {}, { text: true, blocks: true });
      const lines: TextLine[] = [];
      for (const block of data.blocks ?? []) {
        for (const paragraph of block.paragraphs ?? []) {
          for (const line of paragraph.lines ?? []) {
            const b = line.bbox;
            if (typeof line.text !== "string" || !b) continue;
            lines.push({ text: line.text, box: { x: b.x0, y: b.y0, width: b.x1 - b.x0, height: b.y1 - b.y0 } });
          }
        }
      }
      return { text: data.text, lines };
    },
    heapBytes(): Promise<number | null> {
      return ask(workers[0], HEAP_QUESTION).then((bytes) => (typeof bytes === "number" && Number.isFinite(bytes) ? bytes : null));
    },
    terminate(keepCore = false): void {
      const end = () => {
        void worker.terminate().catch(() => undefined);
        for (const w of workers) w.terminate();
      };
      if (!keepCore) {
        handedCore = Promise.resolve(null);
        end();
        return;
      }
      let timer: ReturnType<typeof setTimeout> | undefined;
      const late = new Promise<null>((resolve) => (timer = setTimeout(() => resolve(null), CORE_ANSWER_LIMIT_MS)));
      handedCore = Promise.race([ask(workers[0], CORE_MODULE), late])
        .then((core) => (core instanceof WebAssembly.Module ? core : null), () => null)
        .finally(() => {
          clearTimeout(timer);
          end();
        });
    },
  };
}
