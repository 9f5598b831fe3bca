#!/usr/bin/env node
// Runs the render benchmark: bundles it with esbuild (node has no TypeScript of its own here),
// runs it under node with happy-dom, then inside the browser engines found on this machine:
// WebKitGTK (the program's own engine, through its MiniBrowser under a virtual X server) and
// Chromium. A browser loads the page's markup, style sheet and fonts with the benchmark from a
// loopback server and posts its figures back.
// Usage: node bench/views/run.mjs
import { build } from "esbuild";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { join, dirname, normalize } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
process.chdir(root);
// Under node_modules, where the node bundle's package imports resolve.
mkdirSync(join(root, "node_modules", ".cache"), { recursive: true });
const out = mkdtempSync(join(root, "node_modules", ".cache", "zelkin-views-bench-"));

async function bundle(entry, platform, format) {
  const outfile = join(out, entry.replace(/\.ts$/, format === "esm" ? ".mjs" : ".js"));
  await build({
    entryPoints: [join(here, entry)], bundle: true, platform, format, outfile, logLevel: "warning", target: "es2022",
    ...(platform === "node" ? { packages: "external" } : {}),
  });
  return outfile;
}

// Serves the page (markup, style sheet, fonts) with the benchmark, waits for its figures, then
// ends the browser's whole process group.
async function inBrowser(name, script, command) {
  const markup = readFileSync(join(root, "page", "index.html"), "utf8")
    .replace(/<script[\s\S]*?<\/script>/g, "")
    .replace("</body>", `<script src="/bench.js"></script></body>`);
  let child;
  const figures = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(`no figures within 180 s`), 180_000);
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
      const path = new URL(req.url, "http://x").pathname;
      if (path === "/bench.js") {
        res.setHeader("content-type", "text/javascript");
        res.end(readFileSync(script));
      } else if (path === "/style.css" || path.startsWith("/fonts/")) {
        const file = normalize(join(root, "page", path));
        if (!file.startsWith(join(root, "page")) || !existsSync(file)) {
          res.statusCode = 404;
          res.end();
          return;
        }
        res.setHeader("content-type", path.endsWith(".css") ? "text/css" : "font/woff2");
        res.end(readFileSync(file));
      } else {
        res.setHeader("content-type", "text/html; charset=utf-8");
        res.end(markup);
      }
    });
    server.listen(0, "127.0.0.1", () => {
      const url = `http://127.0.0.1:${server.address().port}/`;
      const [exe, ...args] = command(url);
      child = spawn(exe, args, { detached: true, stdio: "ignore" });
      child.on("error", (e) => resolve(`could not start (${e.message})`));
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
  await import(pathToFileURL(await bundle("render.bench.ts", "node", "esm")).href);
  const script = await bundle("browser.bench.ts", "browser", "iife");

  const miniBrowser = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser";
  if (existsSync(miniBrowser) && existsSync("/usr/bin/xvfb-run")) {
    await inBrowser("WebKitGTK", script, (url) => ["/usr/bin/xvfb-run", "-a", miniBrowser, url]);
  } else {
    console.log("== WebKitGTK: skipped (MiniBrowser or xvfb-run not installed)");
  }
  const chromium = ["/usr/bin/chromium", "/usr/bin/chromium-browser"].find((p) => existsSync(p));
  if (chromium) {
    const profile = join(out, "chromium-profile");
    await inBrowser("Chromium", script, (url) => [chromium, "--headless", "--no-sandbox", "--disable-gpu", `--user-data-dir=${profile}`, url]);
  } else {
    console.log("== Chromium: skipped (not installed)");
  }
} finally {
  rmSync(out, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}
