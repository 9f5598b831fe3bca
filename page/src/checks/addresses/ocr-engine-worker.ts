// The OCR engine's worker: tesseract.js's own worker script, plus what the page adds around it:
// - an answer to the page's question how large the engine's WebAssembly memory has grown (it never
//   shrinks while the worker lives), the memory caught as the engine's core is instantiated;
// - the engine's compiled core: taken from the page when it has one (no fetching and compiling it
//   again), and given to the page when it asks, to hand to the next worker;
// - the model unpacked by the web engine's own gzip decoder as it is fetched, instead of the
//   engine's script decoder;
// - raw pictures (ocr-picture.ts) turned into PNM pictures before the engine reads them.

import { isRawPicture, pnmPicture } from "./ocr-picture";
import { CORE_MODULE, HEAP_QUESTION } from "./ocr-heap";

const scope = self as unknown as DedicatedWorkerGlobalScope;

let memory: WebAssembly.Memory | null = null;
let givenCore: WebAssembly.Module | null = null;
let core: WebAssembly.Module | null = null;

function catchMemory(instance: WebAssembly.Instance): void {
  for (const value of Object.values(instance.exports)) if (value instanceof WebAssembly.Memory) memory = value;
}

function instantiated(module: WebAssembly.Module, instance: WebAssembly.Instance): WebAssembly.WebAssemblyInstantiatedSource {
  catchMemory(instance);
  core = module;
  return { module, instance };
}

// Where the web engine cannot pass the core on, the next worker compiles its own.
function sendCore(): void {
  try {
    scope.postMessage({ [CORE_MODULE]: core });
  } catch {
    scope.postMessage({ [CORE_MODULE]: null });
  }
}

const instantiate = WebAssembly.instantiate.bind(WebAssembly) as (...a: unknown[]) => Promise<unknown>;
(WebAssembly as { instantiate: unknown }).instantiate = async (source: unknown, imports?: WebAssembly.Imports) => {
  if (source instanceof WebAssembly.Module) {
    const instance = (await instantiate(source, imports)) as WebAssembly.Instance;
    catchMemory(instance);
    core = source;
    return instance;
  }
  if (givenCore) return instantiated(givenCore, (await instantiate(givenCore, imports)) as WebAssembly.Instance);
  const result = (await instantiate(source, imports)) as WebAssembly.WebAssemblyInstantiatedSource;
  return instantiated(result.module, result.instance);
};
const streaming = WebAssembly.instantiateStreaming?.bind(WebAssembly);
if (streaming) {
  WebAssembly.instantiateStreaming = async (source, imports) => {
    if (givenCore) return instantiated(givenCore, await WebAssembly.instantiate(givenCore, imports));
    const result = await streaming(source, imports);
    return instantiated(result.module, result.instance);
  };
}

const fetchFile = scope.fetch.bind(scope);
scope.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
  const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
  // With a compiled core, the core's file is not needed.
  if (givenCore && url.endsWith(".wasm")) return new Response(new Uint8Array(0), { headers: { "content-type": "application/wasm" } });
  const response = await fetchFile(input, init);
  if (!url.endsWith(".gz") || !response.ok || !response.body || typeof DecompressionStream === "undefined") return response;
  return new Response(response.body.pipeThrough(new DecompressionStream("gzip")));
};

// Registered before the engine's own listener, which never sees the page's own messages and gets
// raw pictures as PNM pictures.
scope.addEventListener("message", (e: MessageEvent) => {
  const data = e.data as unknown;
  if (data === HEAP_QUESTION) {
    e.stopImmediatePropagation();
    scope.postMessage({ [HEAP_QUESTION]: memory ? memory.buffer.byteLength : null });
    return;
  }
  if (data === CORE_MODULE) {
    e.stopImmediatePropagation();
    sendCore();
    return;
  }
  if (!data || typeof data !== "object") return;
  if (CORE_MODULE in data) {
    e.stopImmediatePropagation();
    const core = (data as Record<string, unknown>)[CORE_MODULE];
    if (core instanceof WebAssembly.Module) givenCore = core;
    return;
  }
  const { action, payload } = data as { action?: unknown; payload?: { image?: unknown } };
  if (action === "recognize" && payload && payload.image instanceof Uint8Array && isRawPicture(payload.image)) {
    try {
      payload.image = pnmPicture(payload.image);
    } catch {
      // A picture the engine cannot read: its read fails.
      payload.image = new Uint8Array(0);
    }
  }
});

scope.importScripts("worker.min.js");
