#!/usr/bin/env node
// Compiles the end-to-end and backend tests (tests/**/*.test.ts) with esbuild and runs them with
// node's test runner, one file at a time: each starts its own desktop and the real program.
import { build } from "esbuild";
import { readdirSync, statSync, rmSync } from "node:fs";
import { join, relative, dirname } from "node:path";
import { spawnSync } from "node:child_process";

const root = join(dirname(new URL(import.meta.url).pathname), "..", "..");
const out = join(root, "build", "tests");
const only = process.argv.slice(2);

function walk(dir) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) found.push(...walk(p));
    else if (p.endsWith(".test.ts")) found.push(p);
  }
  return found;
}

let files = walk(join(root, "tests"));
if (only.length) files = files.filter((f) => only.some((o) => f.includes(o)));
rmSync(out, { recursive: true, force: true });
await build({
  entryPoints: files,
  outdir: out,
  outbase: join(root, "tests"),
  outExtension: { ".js": ".mjs" },
  bundle: true,
  platform: "node",
  format: "esm",
  target: "node20",
  packages: "external",
  sourcemap: "inline",
  logLevel: "warning",
});
const compiled = files.map((f) => join(out, relative(join(root, "tests"), f)).replace(/\.ts$/, ".mjs"));
const r = spawnSync(process.execPath, ["--enable-source-maps", "--test", "--test-concurrency=1", "--test-reporter=spec", ...compiled], {
  stdio: "inherit",
  cwd: root,
});
process.exit(r.status ?? 1);
