#!/usr/bin/env node
// Copies the OCR engine's files from npm packages into the page's "ocr" folder and lists them in a
// GResource manifest of their own. They change only with the packages, so this bundle is compiled
// apart from the page and is not rebuilt when the page's code changes.
//   node scripts/ocr-files.mjs --out DIR     -> DIR/files/ocr/..., DIR/ocr.gresource.xml
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { parseArgs } from "node:util";
import { fileURLToPath } from "node:url";

const { values: opt } = parseArgs({ options: { out: { type: "string" } } });
if (!opt.out) {
  console.error("ocr-files: --out DIR is required");
  process.exit(2);
}

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const modules = join(root, "node_modules");

// [package file, name in the ocr folder, stored compressed]. The engine's cores are the LSTM-only
// builds, with and without SIMD (the page picks the one its engine runs); the model is the
// English LSTM model in gzip form, which tesseract.js unpacks itself.
const files = [
  ["tesseract.js/dist/worker.min.js", "worker.min.js", true],
  ["tesseract.js-core/tesseract-core-simd-lstm.js", "tesseract-core-simd-lstm.js", true],
  ["tesseract.js-core/tesseract-core-simd-lstm.wasm", "tesseract-core-simd-lstm.wasm", true],
  ["tesseract.js-core/tesseract-core-lstm.js", "tesseract-core-lstm.js", true],
  ["tesseract.js-core/tesseract-core-lstm.wasm", "tesseract-core-lstm.wasm", true],
  ["@tesseract.js-data/eng/4.0.0_best_int/eng.traineddata.gz", "eng.traineddata.gz", false],
  ["tesseract.js/LICENSE.md", "LICENSE-tesseract.js.txt", true],
  ["tesseract.js-core/LICENSE", "LICENSE-tesseract.js-core.txt", true],
];

const folder = join(opt.out, "files", "ocr");
rmSync(folder, { recursive: true, force: true });
mkdirSync(folder, { recursive: true });
for (const [from, to] of files) {
  try {
    copyFileSync(join(modules, from), join(folder, to));
  } catch (error) {
    console.error(`ocr-files: ${from} is missing (${error.code ?? error}); run "npm ci" first`);
    process.exit(1);
  }
}

const xml = [
  '<?xml version="1.0" encoding="UTF-8"?>',
  "<gresources>",
  '  <gresource prefix="/com/vantorel/zelkin/laptop/page">',
  ...files.map(([, to, compressed]) => `    <file${compressed ? ' compressed="true"' : ""}>ocr/${to}</file>`),
  "  </gresource>",
  "</gresources>",
  "",
].join("\n");
writeFileSync(join(opt.out, "ocr.gresource.xml"), xml);
