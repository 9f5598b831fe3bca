// The OCR engine's worker: tesseract.js's own worker script, plus an answer to one question of the
// page's, how large the engine's WebAssembly memory has grown (it never shrinks while the worker
// lives). The memory is caught as the engine's core is instantiated.

import { HEAP_QUESTION } from "./ocr-heap";

const scope = self as unknown as DedicatedWorkerGlobalScope;

let memory: WebAssembly.Memory | null = null;

function catchMemory(result: WebAssembly.WebAssemblyInstantiatedSource | WebAssembly.Instance) {
  const instance = result instanceof WebAssembly.Instance ? result : result.instance;
  for (const value of Object.values(instance.exports)) if (value instanceof WebAssembly.Memory) memory = value;
  return result;
}

const instantiate = WebAssembly.instantiate.bind(WebAssembly) as (...a: unknown[]) => Promise<WebAssembly.Instance>;
(WebAssembly as { instantiate: unknown }).instantiate = (...args: unknown[]) => instantiate(...args).then(catchMemory);
const streaming = WebAssembly.instantiateStreaming?.bind(WebAssembly);
if (streaming) {
  WebAssembly.instantiateStreaming = (source, imports) =>
    streaming(source, imports).then(catchMemory) as Promise<WebAssembly.WebAssemblyInstantiatedSource>;
}

// Registered before the engine's own listener, which never sees the question.
scope.addEventListener("message", (e: MessageEvent) => {
  if (e.data !== HEAP_QUESTION) return;
  e.stopImmediatePropagation();
  scope.postMessage({ [HEAP_QUESTION]: memory ? memory.buffer.byteLength : null });
});

scope.importScripts("worker.min.js");
