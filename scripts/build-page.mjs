#!/usr/bin/env node
// Bundles the page with esbuild and lists its files in a GResource manifest, so the host serves
// every file the page loads from inside the program.
import { build } from "esbuild";
import { mkdirSync, rmSync, readdirSync, statSync, copyFileSync, writeFileSync, existsSync } from "node:fs";
import { join, relative, dirname } from "node:path";
import { parseArgs } from "node:util";

const { values: opt } = parseArgs({
  options: {
    out: { type: "string" },
    "backend-url": { type: "string", default: "" },
    "publishable-key": { type: "string", default: "" },
    "error-report-dsn": { type: "string", default: "" },
    version: { type: "string", default: "0.0.0" },
  },
});
if (!opt.out) {
  console.error("build-page: --out DIR is required");
  process.exit(2);
}

const root = join(dirname(new URL(import.meta.url).pathname), "..");
const page = join(root, "page");
const files = join(opt.out, "files");
rmSync(files, { recursive: true, force: true });
mkdirSync(files, { recursive: true });

function walk(dir, keep) {
  const found = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) found.push(...walk(p, keep));
    else if (keep(p)) found.push(p);
  }
  return found;
}

// Workers are separate bundles, loaded by name next to main.js.
const workers = walk(page, (p) => p.endsWith(".worker.ts"));
await build({
  entryPoints: [join(page, "src", "main.ts"), ...workers],
  bundle: true,
  format: "esm",
  target: "es2022",
  minify: true,
  sourcemap: false,
  legalComments: "linked",
  outdir: files,
  entryNames: "[name]",
  define: {
    __ZELKIN_BACKEND_URL__: JSON.stringify(opt["backend-url"]),
    __ZELKIN_PUBLISHABLE_KEY__: JSON.stringify(opt["publishable-key"]),
    __ZELKIN_ERROR_REPORT_DSN__: JSON.stringify(opt["error-report-dsn"]),
    __ZELKIN_VERSION__: JSON.stringify(opt.version),
  },
  logLevel: "warning",
});

// The OCR engine's files, beside the engine's own (copied into the same folder by
// scripts/ocr-files.mjs): its page side (tesseract.js and the code that starts it), loaded by the
// page only at its first read, and its worker, tesseract.js's own worker script behind a small wrapper.
const ocrFile = (entry, format, out) => build({
  entryPoints: [join(page, "src", "checks", "addresses", entry)],
  bundle: true,
  format,
  target: "es2022",
  minify: true,
  sourcemap: false,
  legalComments: "linked",
  outfile: join(files, "ocr", out),
  logLevel: "warning",
});
await ocrFile("ocr-engine.ts", "esm", "engine.js");
await ocrFile("ocr-engine-worker.ts", "iife", "engine-worker.js");

// Static files: the markup, style sheets, and every asset folder the page ships.
const shipped = (p) => /\.(html|css|woff2?|ttf|png|svg|txt|ico)$/.test(p) && !p.endsWith("CMakeLists.txt");
for (const p of walk(page, shipped)) {
  const dest = join(files, relative(page, p));
  mkdirSync(dirname(dest), { recursive: true });
  copyFileSync(p, dest);
}
// Extra assets copied from npm packages by the features that need them.
const extra = join(page, "assets.json");
if (existsSync(extra)) {
  const { copy = [] } = JSON.parse((await import("node:fs")).readFileSync(extra, "utf8"));
  for (const { from, to } of copy) {
    const dest = join(files, to);
    mkdirSync(dirname(dest), { recursive: true });
    copyFileSync(join(root, from), dest);
  }
}

const listed = walk(files, () => true).map((p) => relative(files, p)).sort();
const xml = [
  '<?xml version="1.0" encoding="UTF-8"?>',
  "<gresources>",
  '  <gresource prefix="/com/vantorel/zelkin/laptop/page">',
  ...listed.map((f) => `    <file>${f.replace(/&/g, "&amp;").replace(/</g, "&lt;")}</file>`),
  "  </gresource>",
  "</gresources>",
  "",
].join("\n");
writeFileSync(join(opt.out, "page.gresource.xml"), xml);
