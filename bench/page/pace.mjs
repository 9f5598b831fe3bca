#!/usr/bin/env node
// node bench/page/pace.mjs  (PACE_MINUTES=10 by default; needs the local backend's env)
import { build } from "esbuild";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), "zelkin-pace-"));
try {
  const file = join(out, "pace.mjs");
  await build({ entryPoints: [join(here, "pace.bench.ts")], bundle: true, platform: "node", format: "esm",
                target: "node20", outfile: file, packages: "external", logLevel: "warning" });
  await import(pathToFileURL(file).href);
} finally {
  rmSync(out, { recursive: true, force: true });
}
