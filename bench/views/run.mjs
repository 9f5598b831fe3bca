#!/usr/bin/env node
// Runs the render benchmark: bundles render.bench.ts with esbuild (node has no TypeScript of its
// own here) into a folder under node_modules, where its package imports resolve, and runs it from
// the repository's root.
// Usage: node bench/views/run.mjs
import { build } from "esbuild";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
process.chdir(join(here, "..", ".."));
mkdirSync(join("node_modules", ".cache"), { recursive: true });
const out = mkdtempSync(join(process.cwd(), "node_modules", ".cache", "zelkin-views-bench-"));
try {
  const file = join(out, "bench.mjs");
  await build({
    entryPoints: [join(here, "render.bench.ts")],
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    outfile: file,
    logLevel: "warning",
    // happy-dom loads parts of itself at run time; keep it, and the other packages, as imports
    // resolved from the repository.
    packages: "external",
  });
  await import(pathToFileURL(file).href);
} finally {
  rmSync(out, { recursive: true, force: true });
}
