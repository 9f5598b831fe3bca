// Messages between the page and the OCR engine's worker besides the engine's own.
// The page's question, and the key of its answer: the size in bytes of the engine's WebAssembly
// memory, or null before the engine's core is loaded.
export const HEAP_QUESTION = "zelkin-ocr-heap";
// The key of the engine's compiled core (a WebAssembly.Module): the worker sends it to the page
// once it compiled it, and the page gives it to the next worker it starts, which then skips
// fetching and compiling it again.
export const CORE_MODULE = "zelkin-ocr-core";
