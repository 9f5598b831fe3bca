// Messages between the page and the OCR engine's worker besides the engine's own.
// The page's question, and the key of its answer: the size in bytes of the engine's WebAssembly
// memory, or null before the engine's core is loaded.
export const HEAP_QUESTION = "zelkin-ocr-heap";
// The page's question for the engine's compiled core (a WebAssembly.Module), asked of a worker
// about to be ended for another, and the key of its answer (the core, or null); the page hands
// the core to the next worker under the same key, which then skips fetching and compiling it.
export const CORE_MODULE = "zelkin-ocr-core";
