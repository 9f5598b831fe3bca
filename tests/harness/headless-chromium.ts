// A headless Chromium driven over the DevTools protocol on a pipe (no port, no network): open a
// page, read it, click it, look at it. Messages on the pipe are JSON texts ended by a NUL byte.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Readable, Writable } from "node:stream";

export const CHROMIUM = "/usr/bin/chromium";

interface Message {
  id?: number;
  method?: string;
  params?: any;
  result?: any;
  error?: { message: string };
  sessionId?: string;
}

export interface Headless {
  // Opens an address and waits for its load event; the viewport is `width` CSS pixels wide.
  open(url: string, width?: number, height?: number): Promise<void>;
  // The value of an expression evaluated in the page (awaited when it is a promise).
  evaluate<T>(expression: string): Promise<T>;
  // A real mouse click at a point of the viewport, as a user's.
  click(x: number, y: number): Promise<void>;
  key(key: string, code: string, keyCode: number): Promise<void>;
  // What the viewport shows, as PNG.
  screenshot(): Promise<Buffer>;
  // Console errors, uncaught exceptions and refusals (such as a content security policy's) since
  // the last open.
  problems(): string[];
  close(): Promise<void>;
}

// `timeZone` sets the zone the browser shows local times in.
export async function startHeadless(timeZone = "UTC"): Promise<Headless> {
  const profile = mkdtempSync(join(tmpdir(), "zelkin-headless-"));
  const child: ChildProcess = spawn(CHROMIUM, [
    "--headless", "--remote-debugging-pipe", "--no-sandbox", "--disable-gpu", "--no-first-run",
    "--disable-background-networking", "--disable-extensions", "--hide-scrollbars", `--user-data-dir=${profile}`,
    "about:blank",
  ], { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"], env: { ...process.env, TZ: timeZone } });
  let stderr = "";
  child.stderr!.on("data", (d) => { stderr = (stderr + d).slice(-4000); });
  const toBrowser = child.stdio[3] as Writable;
  const fromBrowser = child.stdio[4] as Readable;

  let nextId = 1;
  const waiting = new Map<number, { resolve: (v: any) => void; reject: (e: Error) => void }>();
  const listeners: ((m: Message) => void)[] = [];
  let pending = Buffer.alloc(0);
  fromBrowser.on("data", (chunk: Buffer) => {
    pending = Buffer.concat([pending, chunk]);
    for (let end = pending.indexOf(0); end >= 0; end = pending.indexOf(0)) {
      const message = JSON.parse(pending.subarray(0, end).toString("utf8")) as Message;
      pending = pending.subarray(end + 1);
      if (message.id !== undefined && waiting.has(message.id)) {
        const w = waiting.get(message.id)!;
        waiting.delete(message.id);
        if (message.error) w.reject(new Error(message.error.message));
        else w.resolve(message.result);
      } else {
        for (const l of listeners) l(message);
      }
    }
  });
  const exited = new Promise<void>((resolve) => child.on("exit", () => resolve()));
  child.on("exit", () => {
    for (const w of waiting.values()) w.reject(new Error(`Chromium ended: ${stderr}`));
    waiting.clear();
  });

  function send(method: string, params: object = {}, sessionId?: string): Promise<any> {
    const id = nextId++;
    return new Promise((resolve, reject) => {
      waiting.set(id, { resolve, reject });
      toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + "\0");
    });
  }

  const { targetInfos } = await send("Target.getTargets");
  const target = (targetInfos as { type: string; targetId: string }[]).find((t) => t.type === "page");
  const targetId = target ? target.targetId : (await send("Target.createTarget", { url: "about:blank" })).targetId;
  const { sessionId } = await send("Target.attachToTarget", { targetId, flatten: true });
  const page = (method: string, params: object = {}) => send(method, params, sessionId);

  let seen: string[] = [];
  listeners.push((m) => {
    if (m.sessionId !== sessionId) return;
    if (m.method === "Log.entryAdded" && ["error", "warning"].includes(m.params.entry.level)) seen.push(m.params.entry.text);
    if (m.method === "Runtime.exceptionThrown") seen.push(m.params.exceptionDetails.exception?.description ?? m.params.exceptionDetails.text);
    if (m.method === "Runtime.consoleAPICalled" && m.params.type === "error") {
      seen.push(m.params.args.map((a: any) => a.value ?? a.description).join(" "));
    }
  });
  await page("Page.enable");
  await page("Runtime.enable");
  await page("Log.enable");

  return {
    async open(url, width = 1280, height = 900) {
      seen = [];
      await page("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: width < 600 });
      const loaded = new Promise<void>((resolve) => {
        const l = (m: Message) => {
          if (m.sessionId === sessionId && m.method === "Page.loadEventFired") {
            listeners.splice(listeners.indexOf(l), 1);
            resolve();
          }
        };
        listeners.push(l);
      });
      await page("Page.navigate", { url });
      await loaded;
    },
    async evaluate<T>(expression: string) {
      const r = await page("Runtime.evaluate", { expression, returnByValue: true, awaitPromise: true });
      if (r.exceptionDetails) throw new Error(`${expression}: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
      return r.result.value as T;
    },
    async click(x, y) {
      for (const type of ["mouseMoved", "mousePressed", "mouseReleased"]) {
        await page("Input.dispatchMouseEvent", { type, x, y, button: "left", buttons: type === "mousePressed" ? 1 : 0, clickCount: 1 });
      }
    },
    async key(key, code, keyCode) {
      for (const type of ["keyDown", "keyUp"]) {
        await page("Input.dispatchKeyEvent", { type, key, code, windowsVirtualKeyCode: keyCode });
      }
    },
    async screenshot() {
      const { data } = await page("Page.captureScreenshot", { format: "png" });
      return Buffer.from(data, "base64");
    },
    problems: () => [...seen],
    async close() {
      try {
        await send("Browser.close");
      } catch { /* already gone */ }
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
      child.kill("SIGKILL");
      rmSync(profile, { recursive: true, force: true });
    },
  };
}
