#!/usr/bin/env node
// Runs the OCR benchmark against the built program: node bench/ocr/run.mjs
import { build } from "esbuild";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), "zelkin-ocr-bench-"));
try {
  const file = join(out, "ocr.mjs");
  await build({ entryPoints: [join(here, "ocr.bench.ts")], bundle: true, platform: "node", format: "esm",
                target: "node20", outfile: file, packages: "external", logLevel: "warning" });
  await import(pathToFileURL(file).href);
} finally {
  rmSync(out, { recursive: true, force: true });
}
