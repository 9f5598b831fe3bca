// The laptop probe on a real X11 desktop, driven through zelkin-probe (the same code as the
// program): a real Chromium window read over AT-SPI, raw keyboard and mouse input, two monitors,
// and the top strip of a covered window and of minimised twins.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { inflateSync } from "node:zlib";
import { binDir, startDesktop, startProgram, waitFor, type Desktop } from "../harness/desktop";

const probeBin = join(binDir, "zelkin-probe");

interface WindowInfo { app: string; title: string; url: string; front: boolean }
interface Reading {
  apps: string[];
  windows: WindowInfo[];
  idle: { key: number | null; mouse: number | null; any: number | null; separate: boolean };
  me: string;
}

let desktop: Desktop;
let server: Server;
let port = 0;
let scratch = "";
const children: ChildProcess[] = [];

const pages: Record<string, string> = {
  "/one.html": `<title>Probe Page One</title><body style="background:#d02020;margin:0"><h1>one</h1></body>`,
  "/twin.html": `<title>Twin Page</title><body style="background:#2020d0;margin:0"><h1>twin</h1></body>`,
};

function start(cmd: string, args: string[], env: NodeJS.ProcessEnv = desktop.env): ChildProcess {
  const child = spawn(cmd, args, { env, stdio: "ignore" });
  children.push(child);
  return child;
}

function probe(...args: string[]) {
  const r = spawnSync(probeBin, args, { env: desktop.env, encoding: "utf8", timeout: 30000 });
  return { status: r.status, stdout: r.stdout ?? "", stderr: r.stderr ?? "" };
}

function reading(): Reading {
  const r = probe("computer");
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout) as Reading;
}

function xdotool(...args: string[]): string {
  const r = desktop.run("xdotool", args);
  assert.equal(r.status, 0, `xdotool ${args.join(" ")}: ${r.stderr}`);
  return r.stdout.trim();
}

function windowIds(name: string): string[] {
  return desktop.run("xdotool", ["search", "--name", name]).stdout.split("\n").map((s) => s.trim()).filter(Boolean);
}

// Chromium with accessibility on, in its own profile; extra calls open new windows in the same browser.
function chromium(url: string): void {
  const env = { ...desktop.env, ACCESSIBILITY_ENABLED: "1" };
  start("/usr/bin/chromium", [
    "--no-sandbox", "--force-renderer-accessibility", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--no-default-browser-check", "--password-store=basic",
    `--user-data-dir=${join(scratch, "chromium")}`, "--new-window", url,
  ], env);
}

// An RGBA PNG as zelkin-probe writes it (8-bit RGBA, not interlaced).
function readPng(path: string): { width: number; height: number; rgba: Uint8Array } {
  const file = readFileSync(path);
  let at = 8;
  let width = 0;
  let height = 0;
  const idat: Buffer[] = [];
  while (at < file.length) {
    const length = file.readUInt32BE(at);
    const type = file.toString("latin1", at + 4, at + 8);
    const data = file.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8);
      assert.equal(data[9], 6, "RGBA");
    } else if (type === "IDAT") idat.push(data);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const rgba = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= 4 ? rgba[y * stride + x - 4] : 0;
      const b = y > 0 ? rgba[(y - 1) * stride + x] : 0;
      const c = x >= 4 && y > 0 ? rgba[(y - 1) * stride + x - 4] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      rgba[y * stride + x] = v & 0xff;
    }
  }
  return { width, height, rgba };
}

function share(picture: { rgba: Uint8Array }, test: (r: number, g: number, b: number) => boolean): number {
  let hits = 0;
  for (let i = 0; i < picture.rgba.length; i += 4) if (test(picture.rgba[i], picture.rgba[i + 1], picture.rgba[i + 2])) hits++;
  return hits / (picture.rgba.length / 4);
}
const green = (r: number, g: number, b: number) => g > 150 && r < 90 && b < 90;
const opaque = (picture: { rgba: Uint8Array }) => picture.rgba.every((v, i) => i % 4 !== 3 || v === 255);

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), "zelkin-probe-e2e-"));
  desktop = await startDesktop({ width: 2560, height: 1440 });
  // The accessibility bus on this desktop's session bus, as a desktop session would have it.
  start("/usr/libexec/at-spi-bus-launcher", ["--launch-immediately"]);
  await waitFor("the accessibility bus", () =>
    desktop.run("gdbus", ["call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                          "--method", "org.a11y.Bus.GetAddress"]).status === 0);
  server = createServer((request, response) => {
    const page = pages[request.url ?? ""];
    response.writeHead(page ? 200 : 404, { "content-type": "text/html" });
    response.end(page ?? "not here");
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  port = (server.address() as AddressInfo).port;
  chromium(`http://127.0.0.1:${port}/one.html`);
  await waitFor("the Chromium window", () => windowIds("^Probe Page One - Chromium$").length > 0, 60000, 250);
});

function ended(child: ChildProcess): Promise<void> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
    child.once("exit", () => { clearTimeout(timer); done(); });
    child.kill("SIGTERM");
  });
}

after(async () => {
  for (const child of children.reverse()) await ended(child);
  server?.close();
  await desktop?.stop();
  rmSync(scratch, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
});

// A 400x300 orange window titled argv[1], with its process id, that prints "expose N" after each
// exposure it gets.
const exposureCounter = `
import ctypes, os, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                  ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
x.XCreateSimpleWindow.restype = ctypes.c_ulong
x.XStoreName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_char_p]
x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x.XMapWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
d = x.XOpenDisplay(None)
w = x.XCreateSimpleWindow(d, x.XDefaultRootWindow(d), 0, 0, 400, 300, 0, 0, 0xFFA000)
x.XStoreName(d, w, sys.argv[1].encode())
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_int,
                              ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
pid = (ctypes.c_long * 1)(os.getpid())
x.XChangeProperty(d, w, x.XInternAtom(d, b"_NET_WM_PID", 0), 6, 32, 0, pid, 1)  # CARDINAL, replace
x.XSelectInput(d, w, 1 << 15)  # ExposureMask
x.XMapWindow(d, w)
event = ctypes.create_string_buffer(192)
count = 0
while True:
    x.XNextEvent(d, event)
    if ctypes.c_int.from_buffer(event).value == 12:  # Expose
        count += 1
        print("expose", count, flush=True)
`;

// `zelkin-probe watch`: readings on one lasting X connection, one JSON line each; `latest` is
// the newest whole line.
function watchReadings(intervalMs: number): { watcher: ChildProcess; latest: () => Reading | undefined } {
  const watcher = spawn(probeBin, ["watch", "--interval", String(intervalMs)], { env: desktop.env, stdio: ["ignore", "pipe", "ignore"] });
  children.push(watcher);
  let latest: Reading | undefined;
  let text = "";
  watcher.stdout!.setEncoding("utf8").on("data", (chunk: string) => {
    text += chunk;
    const lines = text.split("\n");
    text = lines.pop() ?? "";
    for (const line of lines) if (line.trim()) latest = JSON.parse(line) as Reading;
  });
  return { watcher, latest: () => latest };
}

describe("computer reading", () => {
  test("a Chromium window: its app, exact title, address and front", async () => {
    const [id] = windowIds("^Probe Page One - Chromium$");
    xdotool("windowactivate", "--sync", id);
    const entry = await waitFor("the address read over AT-SPI", () => {
      const found = reading().windows.find((w) => w.title === "Probe Page One - Chromium");
      return found && found.url !== "" && found.front ? found : undefined;
    }, 30000, 500);
    assert.equal(entry.app, "chromium");
    assert.match(entry.url, new RegExp(`^(http://)?127\\.0\\.0\\.1:${port}/one\\.html$`));
    const full = reading();
    assert.ok(full.apps.includes("chromium") && full.apps.includes("zelkin-probe"));
    assert.deepEqual(full.apps, [...new Set(full.apps)].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b))));
    assert.equal(full.me, "zelkin-probe");
    assert.deepEqual(Object.keys(full), ["apps", "windows", "idle", "me"]);
    assert.deepEqual(Object.keys(full.idle), ["key", "mouse", "any", "separate"]);
    assert.equal(full.windows.filter((w) => w.front).length, 1);
  });

  test("addresses without the running program: says so and gives the accessibility bus's address", async () => {
    const table = await waitFor("the window's address in the table", () => {
      const r = probe("addresses");
      return r.status === 0 && /Probe Page One - Chromium\s+chromium\s+\S*one\.html\s+accessibility bus/.test(r.stdout) ? r.stdout : null;
    }, 30000, 500);
    assert.match(table, /Zelk In for laptop is not running, so no addresses read by OCR are known/);
    const json = JSON.parse(probe("addresses", "--json").stdout) as { program: string; reading: boolean; windows: { title: string; source: string }[] };
    assert.equal(json.program, "not running");
    assert.equal(json.reading, false);
    assert.equal(json.windows.find((w) => w.title === "Probe Page One - Chromium")?.source, "browser");
    assert.equal(probe("addresses", "--jsonx").status, 1);
  });

  test("a window's program is named exactly as \"apps\" names it, dots and all", async () => {
    // python3 runs as python3.11 (or the like): a name with a dot that is no ".exe".
    const executable = basename(realpathSync("/usr/bin/python3"));
    const painter = spawn("python3", ["-c", exposureCounter, "Probe Named"], { env: desktop.env, stdio: "ignore" });
    children.push(painter);
    try {
      const entry = await waitFor("the named window in a reading", () =>
        reading().windows.find((w) => w.title === "Probe Named"), 15000, 300);
      assert.equal(entry.app, executable.toLowerCase());
      assert.ok(reading().apps.includes(entry.app), `${entry.app} is in "apps"`);
    } finally {
      painter.kill("SIGTERM");
    }
  });

  test("typing and clicking move the keyboard and mouse idle times apart", async () => {
    const { watcher, latest } = watchReadings(150);
    try {
      await waitFor("the first reading", () => latest(), 15000);
      assert.equal(latest()!.idle.separate, true);
      // Relative moves and clicks arrive as raw events under Xvfb; absolute moves do not.
      xdotool("mousemove_relative", "--", "3", "3");
      await waitFor("mouse seen", () => latest()!.idle.mouse !== null, 5000);
      await new Promise((r) => setTimeout(r, 1200));
      xdotool("type", "--delay", "40", "zelkin");
      const typed = await waitFor("key near 0", () => {
        const idle = latest()!.idle;
        return idle.key !== null && idle.key < 0.6 ? idle : undefined;
      }, 5000, 50);
      assert.ok(typed.mouse !== null && typed.mouse > 1.0, `mouse keeps growing: ${JSON.stringify(typed)}`);
      assert.ok(typed.any !== null && typed.any < 1.0);

      await new Promise((r) => setTimeout(r, 1200));
      xdotool("click", "1");
      const clicked = await waitFor("mouse near 0", () => {
        const idle = latest()!.idle;
        return idle.mouse !== null && idle.mouse < 0.6 ? idle : undefined;
      }, 5000, 50);
      assert.ok(clicked.key !== null && clicked.key > 1.0, `key keeps growing: ${JSON.stringify(clicked)}`);
    } finally {
      watcher.kill("SIGTERM");
    }
  });
});

// Another client holding the keyboard, as an open menu, a window manager's key binding or a
// full-screen game does; prints "grabbed" once it holds it.
const keyboardGrabber = `
import ctypes, sys, time
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XGrabKeyboard.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
d = x.XOpenDisplay(None)
if not d or x.XGrabKeyboard(d, x.XDefaultRootWindow(d), 0, 1, 1, 0) != 0:
    sys.exit("no keyboard grab")
x.XSync(d, 0)
print("grabbed", flush=True)
time.sleep(60)
`;

describe("input while another client holds a grab", () => {
  test("typing still drops \"key\" near 0", async () => {
    const { watcher, latest } = watchReadings(150);
    const grabber = spawn("python3", ["-c", keyboardGrabber], { env: desktop.env, stdio: ["ignore", "pipe", "pipe"] });
    children.push(grabber);
    let grabbed = "";
    grabber.stdout!.setEncoding("utf8").on("data", (chunk: string) => (grabbed += chunk));
    try {
      await waitFor("the first reading", () => latest(), 15000);
      await waitFor("the keyboard grab", () => grabbed.includes("grabbed"), 10000);
      // Long enough since any earlier key for a fresh key to show.
      await new Promise((r) => setTimeout(r, 1500));
      xdotool("type", "--delay", "40", "grabbed");
      const typed = await waitFor("key near 0 under the grab", () => {
        const idle = latest()!.idle;
        return idle.key !== null && idle.key < 0.6 ? idle : undefined;
      }, 5000, 50);
      assert.equal(typed.separate, true);
    } finally {
      grabber.kill("SIGTERM");
      watcher.kill("SIGTERM");
    }
  });
});

describe("readings on a kept connection", () => {
  // `watch` reads on one lasting X connection, as the program does; each `computer` call opens a
  // fresh one. After every kind of window change both must see the same windows.
  test("equal fresh readings after a window opens, is retitled, comes to the front and closes", async () => {
    const { watcher, latest } = watchReadings(100);
    // The desktop may still move after a fresh reading (a new window is listed before the window
    // manager activates it): the kept reading must equal a fresh one taken at about its time.
    let fresh = "";
    const same = async (what: string, settled: (r: Reading) => boolean) => {
      await waitFor(`${what} (fresh reading)`, () => settled(reading()), 15000);
      await waitFor(`${what} (kept connection equals fresh)`, () => {
        fresh = JSON.stringify(reading().windows);
        const kept = latest();
        return kept && JSON.stringify(kept.windows) === fresh;
      }, 5000, 50).catch((error: Error) => {
        throw new Error(`${error.message}: fresh ${fresh}, kept ${JSON.stringify(latest()?.windows)}`);
      });
    };
    try {
      await waitFor("the first reading", () => latest(), 15000);
      const note = start("xmessage", ["-geometry", "300x100+50+50", "-title", "Kept One", "kept"]);
      await same("opened", (r) => r.windows.some((w) => w.title === "Kept One"));
      const [id] = windowIds("^Kept One$");
      xdotool("set_window", "--name", "Kept Two", id);
      assert.equal(desktop.run("xprop", ["-id", id, "-f", "_NET_WM_NAME", "8u", "-set", "_NET_WM_NAME", "Kept Two"]).status, 0);
      await same("retitled", (r) => r.windows.some((w) => w.title === "Kept Two"));
      const cover = start("xmessage", ["-geometry", "300x100+80+80", "-title", "Kept Cover", "cover"]);
      await same("another window in front", (r) => !r.windows.find((w) => w.title === "Kept Two")!.front);
      xdotool("windowactivate", "--sync", id);
      await same("moved to the front", (r) => r.windows.find((w) => w.title === "Kept Two")!.front);
      note.kill();
      await same("closed", (r) => !r.windows.some((w) => w.title === "Kept Two"));
      cover.kill();
    } finally {
      watcher.kill("SIGTERM");
    }
  });
});

describe("pictures", () => {
  test("two monitors give two pictures, in monitor order", () => {
    // Unequal halves, so the order shows in the sizes.
    assert.equal(desktop.run("xrandr", ["--setmonitor", "probe-left", "1600/423x1440/381+0+0", "screen"]).status, 0);
    assert.equal(desktop.run("xrandr", ["--setmonitor", "probe-right", "960/254x1440/381+1600+0", "none"]).status, 0);
    const dir = join(scratch, "screens");
    const r = probe("screens", dir);
    assert.equal(r.status, 0, r.stderr);
    const first = readPng(join(dir, "screen-1.png"));
    const second = readPng(join(dir, "screen-2.png"));
    assert.deepEqual([first.width, first.height], [640, 576]);
    assert.deepEqual([second.width, second.height], [640, 960]);
    assert.ok(opaque(first) && opaque(second));
    assert.equal(r.stdout.trim().split("\n").length, 2);
  });

  test("window_top of a covered window shows the window's own top strip", async () => {
    const [id] = windowIds("^Probe Page One - Chromium$");
    xdotool("windowsize", "--sync", id, "1200", "1000");
    xdotool("windowmove", "--sync", id, "0", "0");
    const strip = join(scratch, "covered.png");
    // First uncovered, as a baseline; then a green window over the top of it.
    assert.equal(probe("window-top", "Probe Page One - Chromium", strip).status, 0);
    const before = readPng(strip);
    assert.equal(before.height, Math.min(Math.floor(1000 / 5), 220));
    start("xmessage", ["-geometry", "900x400+50+20", "-bg", "#00c000", "-fg", "#00c000", "-title", "Probe Cover", "cover"]);
    await waitFor("the cover window", () => windowIds("^Probe Cover$").length > 0, 10000);
    xdotool("windowactivate", "--sync", windowIds("^Probe Cover$")[0]);
    await waitFor("the cover on screen", () => {
      const dir = join(scratch, "cover-screens");
      probe("screens", dir);
      return share(readPng(join(dir, "screen-1.png")), green) > 0.05;
    }, 10000, 300);

    const r = probe("window-top", "Probe Page One - Chromium", strip);
    assert.equal(r.status, 0, r.stderr);
    const covered = readPng(strip);
    assert.deepEqual([covered.width, covered.height], [before.width, before.height]);
    assert.ok(share(covered, green) < 0.01, `the cover shows through: ${share(covered, green)}`);
    assert.ok(opaque(covered));
  });

  test("window_top of a window nothing covers leaves it alone: no repaint", async () => {
    // A plain X client that counts the exposures it is asked to repaint: a window made to flash
    // (redirected and back) must paint itself again.
    const painter = spawn("python3", ["-c", exposureCounter, "Probe Exposed"], { env: desktop.env, stdio: ["ignore", "pipe", "pipe"] });
    children.push(painter);
    let exposures = 0;
    painter.stdout!.setEncoding("utf8").on("data", (chunk: string) => {
      for (const line of chunk.split("\n")) if (line.startsWith("expose ")) exposures = Number(line.slice(7));
    });
    try {
      const id = await waitFor("the painter's window", () => windowIds("^Probe Exposed$")[0], 10000);
      xdotool("windowmove", "--sync", id, "1700", "900");
      xdotool("windowactivate", "--sync", id);
      await waitFor("the painter's first paint", () => exposures > 0, 10000);
      await new Promise((r) => setTimeout(r, 700));
      const settled = exposures;
      const strip = join(scratch, "exposed.png");
      for (let i = 0; i < 3; i++) assert.equal(probe("window-top", "Probe Exposed", strip).status, 0);
      const picture = readPng(strip);
      assert.ok(picture.height >= 60 && picture.height <= 75, `strip height ${picture.height}`);
      assert.ok(share(picture, (r, g, b) => r > 200 && g > 130 && g < 190 && b < 80) > 0.3, "the window's own colour");
      await new Promise((r) => setTimeout(r, 700));
      assert.equal(exposures, settled, "window_top made the window repaint");
    } finally {
      painter.kill("SIGTERM");
    }
  });

  test("a minimised twin is skipped; exact titles only", async () => {
    chromium(`http://127.0.0.1:${port}/twin.html`);
    await waitFor("the first twin", () => windowIds("^Twin Page - Chromium$").length === 1, 30000, 250);
    const [small] = windowIds("^Twin Page - Chromium$");
    xdotool("windowsize", "--sync", small, "700", "600");
    chromium(`http://127.0.0.1:${port}/twin.html`);
    const big = await waitFor("the second twin", () => windowIds("^Twin Page - Chromium$").find((w) => w !== small), 30000, 250);
    xdotool("windowsize", "--sync", big, "1000", "800");
    await new Promise((r) => setTimeout(r, 500));

    // The front-most twin is minimised: the other one is pictured.
    xdotool("windowminimize", "--sync", big);
    const file = join(scratch, "twin.png");
    const r = probe("window-top", "Twin Page - Chromium", file);
    assert.equal(r.status, 0, r.stderr);
    const picture = readPng(file);
    assert.ok(Math.abs(picture.width - 700) <= 20, `width ${picture.width}`);
    assert.equal(picture.height, 120);

    // Letter case and trailing spaces must match exactly.
    assert.equal(probe("window-top", "twin page - chromium", file).status, 3);
    assert.equal(probe("window-top", "Twin Page - Chromium ", file).status, 3);
    // Both minimised: no picture at all.
    xdotool("windowminimize", "--sync", small);
    assert.equal(probe("window-top", "Twin Page - Chromium", file).status, 3);
  });
});

describe("through the program's command bridge", () => {
  test("computer, screens and window_top answer the page", async () => {
    const program = await startProgram(desktop, { args: ["--hidden"] });
    try {
      await program.pageReady();
      // Key order as the page sees it (the test channel back to us does not keep it).
      const answer = await program.eval<{ keys: string[][]; value: Reading }>(`
        const v = await window.__zelkinInvoke("computer", {});
        return { keys: [Object.keys(v), Object.keys(v.idle), ...v.windows.map((w) => Object.keys(w))], value: v };`);
      const computer = answer.value;
      assert.deepEqual(answer.keys[0], ["apps", "windows", "idle", "me"]);
      assert.deepEqual(answer.keys[1], ["key", "mouse", "any", "separate"]);
      for (const keys of answer.keys.slice(2)) assert.deepEqual(keys, ["app", "title", "url", "front"]);
      assert.equal(computer.me, "zelkin-laptop-test");
      assert.ok(computer.apps.includes("zelkin-laptop-test"));
      assert.equal(computer.idle.separate, true, "the input listener runs from start-up");
      assert.ok(computer.windows.some((w) => w.title === "Probe Page One - Chromium" && w.app === "chromium"));

      // Only the pack's headers come back: count, then width and height of each picture.
      const headers = (command: string, args: Record<string, unknown>) => program.eval<number[]>(`
        const v = await window.__zelkinInvoke(${JSON.stringify(command)}, ${JSON.stringify(args)});
        const d = new DataView(v);
        const out = [d.getUint32(0, true)];
        let at = 4;
        for (let i = 0; i < out[0]; i++) {
          const w = d.getUint32(at, true), h = d.getUint32(at + 4, true);
          out.push(w, h);
          at += 8 + w * h * 4;
        }
        out.push(v.byteLength);
        return out;`);
      const screens = await headers("screens", {});
      assert.deepEqual(screens.slice(0, 5), [2, 640, 576, 640, 960]);
      assert.equal(screens[5], 4 + 2 * 8 + 640 * 576 * 4 + 640 * 960 * 4);
      // The page's call names the reply it holds; the reply starts with its own generation, and a
      // screen nothing was drawn on since comes as its flagged width and height, without pixels.
      const reply = (since: number) => program.eval<{ generation: number; screens: [number, number, boolean][]; length: number }>(`
        const v = await window.__zelkinInvoke("screens", { since: ${since} });
        const d = new DataView(v);
        const screens = [];
        let at = 8;
        for (let i = 0; i < d.getUint32(4, true); i++) {
          const w = d.getUint32(at, true), h = d.getUint32(at + 4, true);
          const unchanged = w >= 0x80000000;
          screens.push([unchanged ? w - 0x80000000 : w, h, unchanged]);
          at += 8 + (unchanged ? 0 : w * h * 4);
        }
        return { generation: d.getUint32(0, true), screens, length: v.byteLength };`);
      const whole = await reply(0);
      assert.notEqual(whole.generation, 0);
      assert.deepEqual(whole.screens, [[640, 576, false], [640, 960, false]]);
      // The page's own readings name replies too: ask until two calls in a row were ours.
      let again = whole;
      for (let i = 0; i < 10 && !again.screens.some(([, , unchanged]) => unchanged); i++)
        again = await reply((await reply(0)).generation);
      assert.deepEqual(again.screens.map(([w, h]) => [w, h]), [[640, 576], [640, 960]]);
      assert.ok(again.screens.some(([, , unchanged]) => unchanged), "a still desktop comes back unchanged");
      const pixels = again.screens.reduce((sum, [w, h, unchanged]) => sum + (unchanged ? 0 : w * h * 4), 0);
      assert.equal(again.length, 8 + 2 * 8 + pixels);
      assert.ok((await program.invoke("screens", { since: -1 })).error, "a generation must be a whole number");

      // The pictures arrive byte for byte as the probe takes them, though the reply travels
      // deflated: as a flushed segment that the page's entry inflates with its one long-lived
      // stream, since WebKitGTK's DecompressionStream keeps each inflater's memory for good.
      const dir = join(scratch, "bridge-screens");
      assert.equal(probe("screens", dir).status, 0);
      const probed = [readPng(join(dir, "screen-1.png")), readPng(join(dir, "screen-2.png"))];
      const expected = createHash("sha256").update(probed[0].rgba).update(probed[1].rgba).digest("hex");
      const received = await program.eval<{ segment: string | null; inflaters: number; digest: string }>(`
        const fetchBefore = window.fetch;
        const inflaterBefore = window.DecompressionStream;
        let segment = null, inflaters = 0;
        window.fetch = async function (...args) {
          const reply = await fetchBefore.apply(this, args);
          segment = reply.headers.get("X-Deflated-Segment");
          return reply;
        };
        window.DecompressionStream = class extends inflaterBefore {
          constructor(...args) { super(...args); inflaters++; }
        };
        let pack;
        try {
          for (let i = 0; i < 3; i++) pack = new Uint8Array(await window.__zelkinInvoke("screens", {}));
        } finally {
          window.fetch = fetchBefore;
          window.DecompressionStream = inflaterBefore;
        }
        const pixels = new Uint8Array(pack.length - 20);
        pixels.set(pack.subarray(12, 12 + 640 * 576 * 4));
        pixels.set(pack.subarray(20 + 640 * 576 * 4), 640 * 576 * 4);
        const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", pixels));
        return { segment, inflaters, digest: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("") };`);
      assert.ok(received.inflaters <= 1, `${received.inflaters} inflaters for three replies`);
      assert.equal(received.segment, String(20 + 640 * 576 * 4 + 640 * 960 * 4));
      assert.equal(received.digest, expected);
      const strip = await headers("window_top", { title: "Probe Page One - Chromium" });
      assert.equal(strip[0], 1);
      assert.equal(strip[2], 200);
      assert.deepEqual(await headers("window_top", { title: "No Such Window" }), [0, 4]);
      const refused = await program.invoke("window_top", { title: 5 });
      assert.ok(refused.error, "a title that is not a text is refused");
    } finally {
      await program.stop();
    }
  });
});

describe("zelkin-probe without a display", () => {
  const cases: { session: string; set: NodeJS.ProcessEnv; message: RegExp }[] = [
    { session: "X11", set: {}, message: /cannot open the X display/ },
    {
      session: "Wayland",
      set: { XDG_SESSION_TYPE: "wayland", WAYLAND_DISPLAY: "zelkin-no-compositor" },
      message: /cannot connect to the Wayland compositor 'zelkin-no-compositor'/,
    },
  ];
  for (const c of cases) {
    test(`${c.session}: says so plainly and fails`, () => {
      const env = { ...process.env };
      delete env.DISPLAY;
      delete env.WAYLAND_DISPLAY;
      delete env.XDG_SESSION_TYPE;
      Object.assign(env, c.set);
      const r = spawnSync(probeBin, ["computer"], { env, encoding: "utf8" });
      assert.equal(r.status, 2);
      assert.match(r.stderr, c.message);
    });
  }
});
