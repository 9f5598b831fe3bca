#!/usr/bin/env node
// Runs the page benchmarks: link.bench.ts under node (bundled with esbuild first), then, when
// the program is built, beat.bench.ts against the real program on a virtual desktop.
// Usage: node bench/page/run.mjs [--no-program]
import { build } from "esbuild";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), "zelkin-page-bench-"));
try {
  for (const name of ["link", "beat"]) {
    if (name === "beat" && process.argv.includes("--no-program")) continue;
    const file = join(out, `${name}.mjs`);
    await build({
      entryPoints: [join(here, `${name}.bench.ts`)],
      bundle: true,
      platform: "node",
      format: "esm",
      target: "node20",
      outfile: file,
      packages: name === "beat" ? "external" : undefined,
      logLevel: "warning",
      banner: { js: "import { createRequire } from 'node:module'; const require = createRequire(import.meta.url);" },
    });
    try {
      await import(pathToFileURL(file).href);
    } catch (e) {
      console.log(`${name}: failed: ${e instanceof Error ? e.message : e}`);
      process.exitCode = 1;
    }
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
