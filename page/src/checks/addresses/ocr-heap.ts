// The page's question to the OCR engine's worker, and the key of its answer: the size in bytes of
// the engine's WebAssembly memory, or null before the engine's core is loaded.
export const HEAP_QUESTION = "zelkin-ocr-heap";
