#!/usr/bin/env node
// Runs the checks benchmarks: bundles them with esbuild (node has no TypeScript of its own here),
// runs them under node, then inside the browser engines found on this machine: WebKitGTK (the
// program's own engine, through its MiniBrowser under a virtual X server) and Chromium. A browser
// loads the benchmark from a loopback server and posts its figures back.
// Usage: node bench/checks/run.mjs [WORD]   (WORD: run only the browser runs whose name holds it,
//        for example "JPEG" or "bundle"; "bundle" also runs the bundle benchmark under node)
import { build } from "esbuild";
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";

const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), "zelkin-checks-bench-"));

async function bundle(entry, platform, format, define = {}) {
  const outfile = join(out, entry.replace(/^.*\//, "").replace(/\.ts$/, format === "esm" ? ".mjs" : ".js"));
  await build({ entryPoints: [join(here, entry)], bundle: true, platform, format, outfile, define, logLevel: "warning" });
  return outfile;
}

// Serves the page, waits for its figures, then ends the browser's whole process group.
const only = process.argv[2];

async function inBrowser(name, script, command) {
  if (only && !name.includes(only)) return;
  const body = readFileSync(script, "utf8");
  let child;
  const figures = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(`${name}: no figures within 180 s`), 180_000);
    const server = createServer((req, res) => {
      if (req.method === "POST" && req.url === "/result") {
        let text = "";
        req.on("data", (c) => (text += c));
        req.on("end", () => {
          res.end("ok");
          clearTimeout(timer);
          server.close();
          resolve(text);
        });
        return;
      }
      res.setHeader("content-type", "text/html");
      res.end(`<!doctype html><html><body><script>${body}</script></body></html>`);
    });
    server.listen(0, "127.0.0.1", () => {
      const url = `http://127.0.0.1:${server.address().port}/`;
      const [exe, ...args] = command(url);
      child = spawn(exe, args, { detached: true, stdio: "ignore" });
      child.on("error", (e) => resolve(`${name}: could not start (${e.message})`));
    });
  });
  if (child?.pid && child.exitCode === null) {
    const exited = new Promise((resolve) => {
      child.once("exit", resolve);
      setTimeout(resolve, 10_000);
    });
    try {
      process.kill(-child.pid, "SIGTERM");
    } catch {
      // already gone
    }
    await exited;
  }
  console.log(`== ${name}\n${figures}`);
}

try {
  if (!only) await import(pathToFileURL(await bundle("checks.bench.ts", "node", "esm")).href);
  if (!only || only === "bundle") {
    const { benchBundles } = await import(pathToFileURL(await bundle("bundle.bench.ts", "node", "esm")).href);
    setFlagsFromString("--expose-gc");
    const memory = { read: () => process.memoryUsage().rss, collect: runInNewContext("gc") };
    console.log(`== node\n${(await benchBundles(memory)).join("\n")}`);
  }
  const checksScript = await bundle("browser.bench.ts", "browser", "iife");
  // The snapshot encoder with its worker, which the page loads as a file of its own.
  const worker = readFileSync(await bundle("../../page/src/checks/evidence/jpeg.worker.ts", "browser", "iife"), "utf8");
  const jpegScript = await bundle("jpeg.bench.ts", "browser", "iife", { __JPEG_WORKER_SOURCE__: JSON.stringify(worker) });
  const bundleScript = await bundle("bundle.browser.bench.ts", "browser", "iife");

  const miniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
  if (existsSync(miniBrowser) && existsSync("/usr/bin/xvfb-run")) {
    for (const [name, script] of [["WebKitGTK", checksScript], ["WebKitGTK snapshot JPEG", jpegScript], ["WebKitGTK dispute bundle", bundleScript]]) {
      await inBrowser(name, script, (url) => ["/usr/bin/xvfb-run", "-a", miniBrowser, url]);
    }
  } else {
    console.log("== WebKitGTK: skipped (MiniBrowser or xvfb-run not installed)");
  }
  const chromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => existsSync(p));
  if (chromium) {
    const profile = join(out, "chromium-profile");
    for (const [name, script] of [["Chromium", checksScript], ["Chromium snapshot JPEG", jpegScript], ["Chromium dispute bundle", bundleScript]]) {
      await inBrowser(name, script, (url) => [chromium, "--headless", "--no-sandbox", "--disable-gpu", `--user-data-dir=${profile}`, url]);
    }
  } else {
    console.log("== Chromium: skipped (not installed)");
  }
} finally {
  rmSync(out, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
