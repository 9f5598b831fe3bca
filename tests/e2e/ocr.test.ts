// Address-bar reading by OCR in the real program: the engine loads from the program's own files
// inside its web view (with the page's content security policy) and finds the address in pictures
// of Chromium's address bar.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:https";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { addressArea, type StripPicture } from "../../page/src/checks/addresses/address-bar";
import { pictureForReading } from "../../page/src/checks/addresses/reading-picture";
import { addressFromText } from "../../page/src/checks/computer/matching";
import { binDir, newProfile, repoRoot, startDesktop, startProgram, waitFor, type Desktop, type Program } from "../harness/desktop";
import { backendMissing, phoneWithSession } from "../harness/phone";
import type { CheckedReport } from "../harness/reports";

const fixtures = join(repoRoot, "tests", "fixtures", "address-bar");
const expected = JSON.parse(readFileSync(join(fixtures, "expected.json"), "utf8")) as Record<string, string>;
const base64 = (bytes: Uint8Array) => Buffer.from(bytes).toString("base64");

describe("the OCR engine in the program's web view", () => {
  let desktop: Desktop;
  let program: Program;
  const profile = newProfile();

  before(async () => {
    desktop = await startDesktop();
    program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
    await program.pageReady(30_000);
  });
  after(async () => {
    await program?.stop();
    await desktop?.stop();
    profile.remove();
  });

  // A fixture's pixels as the host gives a window's strip, decoded by the web view.
  async function stripPixels(file: string): Promise<StripPicture> {
    const png = readFileSync(join(fixtures, file)).toString("base64");
    const { width, height, rgba } = await program.eval<{ width: number; height: number; rgba: string }>(`
      const bytes = Uint8Array.from(atob(${JSON.stringify(png)}), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: "image/png" }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const context = canvas.getContext("2d");
      context.drawImage(bitmap, 0, 0);
      const pixels = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
      let text = "";
      for (let i = 0; i < pixels.length; i += 0x8000) text += String.fromCharCode(...pixels.subarray(i, i + 0x8000));
      return { width: bitmap.width, height: bitmap.height, rgba: btoa(text) };`);
    return { width, height, rgba: new Uint8Array(Buffer.from(rgba, "base64")) };
  }

  test("zelkin-probe addresses: the program answers, and reads nothing while no zelk in runs", () => {
    const r = desktop.run(join(binDir, "zelkin-probe"), ["addresses", "--json"]);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout).program, "running");
    assert.equal(JSON.parse(r.stdout).reading, false);
    assert.match(desktop.run(join(binDir, "zelkin-probe"), ["addresses"]).stdout, /reads this computer only while a zelk in runs/);
  });

  test("zelkin-probe addresses: a page that does not answer in time is said so, and the window stays responsive", async () => {
    await program.eval(`Object.defineProperty(window, "zelkinBrowserAddresses", { value: () => new Promise((keep) => { window.__heldQuestion = keep; }), configurable: true }); return true;`);
    const asked = spawn(join(binDir, "zelkin-probe"), ["addresses"], { env: desktop.env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    asked.stdout!.on("data", (c) => (out += c));
    const ended = new Promise<number | null>((done) => asked.once("exit", (code) => done(code)));
    // While the page keeps the question, the program goes on answering the page's commands.
    const started = Date.now();
    assert.equal(await program.eval<number>("return 1 + 1"), 2);
    assert.ok(Date.now() - started < 2000, "the page's evaluation waited on the question");
    assert.equal(await ended, 4);
    assert.match(out, /is running but did not answer \(the page did not answer in time\)/);
  });

  test("an engine whose model cannot be loaded fails its start instead of waiting forever", async () => {
    const outcome = await program.eval<string>(`
      const folder = new URL("ocr", location.href).href;
      const engine = await import(folder + "/engine.js");
      const late = new Promise((r) => setTimeout(() => r("still waiting after 20 s"), 20000));
      return await Promise.race([engine.startEngine(folder, folder + "/nowhere").then(() => "started", (e) => "failed: " + e.message), late]);`);
    assert.match(outcome, /^failed: the OCR engine failed/);
  });

  test("the engine starts from the program's own files and reads each address bar", async () => {
    const started = await program.eval<{ ok: boolean; error?: string }>(`
      try {
        const folder = new URL("ocr", location.href).href;
        const engine = await import(folder + "/engine.js");
        window.__ocrEngine = await engine.startEngine(folder);
        return { ok: true };
      } catch (e) { return { ok: false, error: String(e && e.message || e) }; }`);
    assert.ok(started.ok, `the engine did not start: ${started.error}\n${program.stdout.slice(-2000)}`);

    // The host decides the sites rule and must be exact; a path may lose a character to the engine
    // (a slash read as "y" happens), so it is compared only when the host is right. Each picture
    // goes the page's way: the host's pixels, prepared for reading, cut in the engine's worker.
    const paths: string[] = [];
    for (const [file, address] of Object.entries(expected)) {
      const prepared = await pictureForReading(await stripPixels(file), "full");
      assert.ok(prepared, `${file}: no picture to read`);
      const text = await program.eval<string>(`
        const bytes = Uint8Array.from(atob(${JSON.stringify(base64(prepared.bytes))}), (c) => c.charCodeAt(0));
        return await window.__ocrEngine.recognize(bytes);`);
      const found = addressFromText(text.replace(/\s+/g, " "));
      const host = address.split("/")[0];
      assert.equal(found.split("/")[0], host, `${file}: read ${JSON.stringify(text)}`);
      assert.ok(found.length > host.length, `${file}: the path is missing from ${found}`);
      if (found !== address) paths.push(`${file}: ${found}`);
    }
    assert.ok(paths.length <= 1, `paths read wrong: ${paths.join("; ")}`);
    if (paths.length) console.log(`path read with a slip: ${paths[0]}`);
  });

  // The page reads the whole strip once, then only the area of the line that gave the address.
  test("each address bar reads right from the area its first read found", async () => {
    for (const [file, address] of Object.entries(expected)) {
      const strip = await stripPixels(file);
      const prepared = await pictureForReading(strip, "full");
      assert.ok(prepared, `${file}: no picture to read`);
      const whole = await program.eval<{ text: string; lines: { text: string; box: { x: number; y: number; width: number; height: number } }[] }>(`
        const bytes = Uint8Array.from(atob(${JSON.stringify(base64(prepared.bytes))}), (c) => c.charCodeAt(0));
        return await window.__ocrEngine.recognizeLines(bytes);`);
      const url = addressFromText(whole.text.replace(/\s+/g, " "));
      const area = addressArea(url, whole.lines, prepared, strip);
      assert.ok(area, `${file}: no line gave the address in ${JSON.stringify(whole.lines.map((l) => l.text))}`);
      assert.ok(area.width * area.height <= (strip.width * strip.height) / 2, `${file}: the area ${JSON.stringify(area)} is not smaller`);
      const inArea = await pictureForReading(strip, "full", area);
      assert.ok(inArea, `${file}: no picture of the area`);
      const text = await program.eval<string>(`
        const bytes = Uint8Array.from(atob(${JSON.stringify(base64(inArea.bytes))}), (c) => c.charCodeAt(0));
        return await window.__ocrEngine.recognize(bytes);`);
      const found = addressFromText(text.replace(/\s+/g, " "));
      assert.equal(found.split("/")[0], address.split("/")[0], `${file}: the area read ${JSON.stringify(text)}`);
      assert.ok(found.length > address.split("/")[0].length, `${file}: the path is missing from ${found}`);
    }
  });

  // An engine ended for its memory hands its compiled code to the next one; one ended for want of
  // reads does not. Either way the next engine reads the same.
  for (const { kept, why } of [
    { kept: true, why: "ended for its memory" },
    { kept: false, why: "ended for want of reads" },
  ]) test(`an engine started after one ${why} reads the address bar`, async () => {
    const [file, address] = Object.entries(expected)[0];
    const prepared = await pictureForReading(await stripPixels(file), "full");
    assert.ok(prepared);
    const text = await program.eval<string>(`
      const folder = new URL("ocr", location.href).href;
      const engine = await import(folder + "/engine.js");
      window.__ocrEngine.terminate(${kept});
      window.__ocrEngine = await engine.startEngine(folder);
      const bytes = Uint8Array.from(atob(${JSON.stringify(base64(prepared.bytes))}), (c) => c.charCodeAt(0));
      return await window.__ocrEngine.recognize(bytes);`);
    assert.equal(addressFromText(text.replace(/\s+/g, " ")).split("/")[0], address.split("/")[0], `read ${JSON.stringify(text)}`);
  });
});

interface Report extends CheckedReport {
  open: { name: string; site: boolean }[] | null;
}

describe("a browser that keeps its address from the accessibility bus", { skip: backendMissing() || undefined }, () => {
  const work = mkdtempSync(join(tmpdir(), "zelkin-ocr-e2e-"));
  const phone = phoneWithSession(join(work, "phone-session.json"));
  const profile = newProfile();
  let desktop: Desktop;
  let program: Program;
  let server: Server;
  let browser: ChildProcess | undefined;
  let zelkInId = "";
  const latest = () => (phone("status").report as Report | null) ?? null;

  async function reportSince(since: number, want: (r: Report) => boolean, what: string, timeoutMs: number): Promise<Report> {
    let last: Report | null = null;
    try {
      return await waitFor(what, () => {
        last = latest();
        return last && Date.parse(last.reported_at) >= since && want(last) ? last : null;
      }, timeoutMs, 500);
    } catch (error) {
      const console = program.stdout.split("\n").slice(-15).join("\n");
      throw new Error(`${(error as Error).message}; the last report: ${JSON.stringify(last)}\nthe page's console:\n${console}`);
    }
  }

  before(async () => {
    desktop = await startDesktop({ width: 1600, height: 900 });
    // The listed host is on the browser's HTTPS-only list, so the page is served over TLS with a
    // certificate made for the test (the browser is told to accept it).
    const key = join(work, "key.pem");
    const cert = join(work, "cert.pem");
    const made = spawnSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=twitter.com",
                                       "-keyout", key, "-out", cert], { encoding: "utf8" });
    assert.equal(made.status, 0, `openssl: ${made.stderr}`);
    server = createServer({ key: readFileSync(key), cert: readFileSync(cert) }, (_req, res) => {
      res.setHeader("content-type", "text/html");
      res.end("<!doctype html><title>Timeline</title><h1>Timeline</h1>");
    });
    await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
    program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
    await program.pageReady(30_000);
    const code = await waitFor("a link code", async () =>
      (await program.eval<string>(`return document.getElementById("code")?.textContent ?? ""`)).replace(" ", ""), 30_000);
    phone("claim", code, "--user", `ocr${process.pid}`);
    zelkInId = String(phone("start", "30").id);
    await reportSince(Date.now() - 1000, (r) => r.zelk_in_id === zelkInId && r.state === "ok", "an ok report of the zelk in", 60_000);
  });
  after(async () => {
    if (browser?.pid) try { process.kill(-browser.pid, "SIGTERM"); } catch { /* gone */ }
    try { phone("end"); } catch { /* the backend may be gone */ }
    await program?.stop();
    await desktop?.stop();
    server?.close();
    profile.remove();
    rmSync(work, { recursive: true, force: true });
  });

  test("a listed site read from the address bar is warned, then counted by its site name", async () => {
    const port = (server.address() as AddressInfo).port;
    // No accessibility: the reading gets the window but not its address.
    const env = { ...desktop.env };
    delete env.ACCESSIBILITY_ENABLED;
    browser = spawn("/usr/bin/chromium", [
      "--no-sandbox", "--disable-renderer-accessibility", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", "--no-default-browser-check", "--password-store=basic", "--test-type",
      "--ignore-certificate-errors", `--host-resolver-rules=MAP twitter.com 127.0.0.1:${port}`, "--window-size=1280,700", "--window-position=0,0",
      `--user-data-dir=${join(work, "chromium")}`, "https://twitter.com/home",
    ], { env, stdio: "ignore", detached: true });
    const title = "Timeline - Chromium";
    try {
      await waitFor("the Chromium window", () => desktop.run("xdotool", ["search", "--name", `^${title}$`]).status === 0, 60_000, 250);
    } catch (error) {
      const names = desktop.run(join(binDir, "zelkin-probe"), ["computer"]).stdout;
      throw new Error(`${(error as Error).message}; windows: ${names}`);
    }
    const shownAt = Date.now();
    const reading = JSON.parse(desktop.run(join(binDir, "zelkin-probe"), ["computer"]).stdout) as {
      windows: { title: string; url: string }[];
    };
    const window = reading.windows.find((w) => w.title === title);
    assert.ok(window, `the reading lists the window: ${JSON.stringify(reading.windows)}`);
    assert.equal(window.url, "", "no address from the accessibility bus");

    const warning = await reportSince(shownAt, (r) => r.state === "warning", "a warning report", 90_000);
    assert.equal(warning.reason, "twitter.com");
    assert.deepEqual(warning.open, [{ name: "twitter.com", site: true }]);
    const counted = await reportSince(shownAt, (r) => r.state === "distraction", "a distraction report", 30_000);
    assert.deepEqual(counted.reasons, ["twitter.com"]);
    assert.equal(counted.zelk_in_id, zelkInId);
  });

  test("zelkin-probe addresses shows the window's address as read by OCR", () => {
    assert.ok(browser, "the Chromium window of the test before runs");
    const title = "Timeline - Chromium";
    const r = desktop.run(join(binDir, "zelkin-probe"), ["addresses", "--json"]);
    assert.equal(r.status, 0, r.stderr);
    const view = JSON.parse(r.stdout) as { program: string; reading: boolean; windows: { title: string; url: string; source: string }[] };
    assert.equal(view.program, "running");
    assert.equal(view.reading, true);
    const window = view.windows.find((w) => w.title === title);
    assert.equal(window?.source, "ocr", JSON.stringify(view.windows));
    assert.match(window.url, /^twitter\.com\//);
    const table = desktop.run(join(binDir, "zelkin-probe"), ["addresses"]).stdout;
    assert.match(table, /Timeline - Chromium\s+chromium\s+twitter\.com\/\S*\s+OCR, read \d+ s ago/);
    // What the program says of its windows reaches only the asking tool, never its own output.
    assert.ok(!program.stdout.includes("twitter.com/") && !program.stderr.includes("twitter.com/"));
  });
});
