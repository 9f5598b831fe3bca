// Bundles one TypeScript benchmark with esbuild and runs it: runTs(import.meta.url, "x.bench.ts").
import { build } from "esbuild";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname, basename } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

export async function runTs(callerUrl, name) {
  const here = dirname(fileURLToPath(callerUrl));
  const out = mkdtempSync(join(tmpdir(), "zelkin-bench-"));
  try {
    const file = join(out, basename(name).replace(/\.ts$/, ".mjs"));
    await build({ entryPoints: [join(here, name)], bundle: true, platform: "node", format: "esm",
                  target: "node20", outfile: file, packages: "external", logLevel: "warning" });
    await import(pathToFileURL(file).href);
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}
