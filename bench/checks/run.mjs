#!/usr/bin/env node
// Runs the checks benchmarks: bundles them with esbuild (node has no TypeScript of its own here)
// into a temporary folder, runs checks.bench.ts under node, and canvas.bench.ts in headless
// Chromium when it is installed (the page's canvas drawing has no counterpart under node).
// Usage: node bench/checks/run.mjs
import { build } from "esbuild";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), "zelkin-checks-bench-"));
try {
  const file = join(out, "bench.mjs");
  await build({
    entryPoints: [join(here, "checks.bench.ts")],
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node20",
    outfile: file,
    logLevel: "warning",
  });
  await import(pathToFileURL(file).href);

  const chromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => existsSync(p));
  if (!chromium) {
    console.log("canvas drawing: skipped (no Chromium installed)");
  } else {
    const script = join(out, "canvas.js");
    await build({
      entryPoints: [join(here, "canvas.bench.ts")],
      bundle: true,
      platform: "browser",
      format: "iife",
      outfile: script,
      logLevel: "warning",
    });
    const page = join(out, "canvas.html");
    writeFileSync(page, `<!doctype html><html><body><script>${readFileSync(script, "utf8")}</script></body></html>`);
    const dom = execFileSync(
      chromium,
      ["--headless", "--no-sandbox", "--disable-gpu", `--user-data-dir=${join(out, "profile")}`, "--dump-dom", pathToFileURL(page).href],
      { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"], timeout: 120_000 },
    );
    const m = /<pre id="bench-out">([\s\S]*?)<\/pre>/.exec(dom);
    console.log(m ? m[1].replace(/&amp;/g, "&").replace(/&lt;/g, "<").replace(/&gt;/g, ">") : "canvas drawing: no result from Chromium");
  }
} finally {
  rmSync(out, { recursive: true, force: true });
}
