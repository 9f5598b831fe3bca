// One way for end-to-end tests to get a desktop and to run the real program on it: X11 (Xvfb +
// openbox + a private D-Bus session bus, which also carries AT-SPI and the tray), or a headless
// sway (Wayland, with swaybar's tray) in a D-Bus session of its own.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createConnection, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";

// The repository holding this file, whether it runs from tests/ or compiled into build/tests/.
function findRoot(start: string): string {
  for (let dir = start; dir !== "/"; dir = dirname(dir)) {
    if (existsSync(join(dir, "package.json")) && existsSync(join(dir, "CMakeLists.txt"))) return dir;
  }
  return process.cwd();
}
export const repoRoot = findRoot(resolve(new URL(".", import.meta.url).pathname));
export const binDir = process.env.ZELKIN_BIN_DIR ?? join(repoRoot, "build", "bin");

export async function waitFor<T>(what: string, probe: () => T | undefined | null | false | Promise<T | undefined | null | false>,
                                 timeoutMs = 15000, everyMs = 100): Promise<T> {
  const end = Date.now() + timeoutMs;
  let last: unknown;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value as T;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? `: ${String(last)}` : ""}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}

export interface Desktop {
  kind: "x11" | "sway";
  display: string;
  env: NodeJS.ProcessEnv;
  // The command line that runs a program as the desktop's user (sway refuses to run as root, so as
  // root its session and every client of it run as `nobody`).
  asUser(cmd: string, args: string[]): [string, string[]];
  // Hands a file or folder the test made (a profile) to the desktop's user.
  hand(path: string): void;
  // A path of one of the build's programs that the desktop's user can run.
  program(name: string): string;
  // A copy of a file (named `name`, else as it is) that the desktop's user can read and run.
  share(path: string, name?: string): string;
  run(cmd: string, args: string[]): { status: number | null; stdout: string; stderr: string };
  stop(): Promise<void>;
}

function kill(child: ChildProcess | undefined, signal: NodeJS.Signals = "SIGTERM"): Promise<void> {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((done) => {
    const timer = setTimeout(() => { child.kill("SIGKILL"); }, 3000);
    child.once("exit", () => { clearTimeout(timer); done(); });
    child.kill(signal);
  });
}

export interface DesktopOptions {
  width?: number;
  height?: number;
  windowManager?: boolean;
  // A headless sway instead of Xvfb: the program runs there as a native Wayland client.
  sway?: boolean;
}

export async function startDesktop(options: DesktopOptions = {}): Promise<Desktop> {
  if (options.sway) return startSway(options);
  const size = `${options.width ?? 1280}x${options.height ?? 800}x24`;
  const children: ChildProcess[] = [];
  // Xvfb picks a free display itself and names it on fd 3, so parallel runs never collide.
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", size, "-nolisten", "tcp", "+extension", "RANDR"],
                     { stdio: ["ignore", "ignore", "pipe", "pipe"] });
  children.push(xvfb);
  let xvfbErrors = "";
  xvfb.stderr!.on("data", (c) => (xvfbErrors += c));
  const number = await new Promise<number>((resolveNumber, reject) => {
    let text = "";
    (xvfb.stdio[3] as NodeJS.ReadableStream).on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolveNumber(Number(text.trim()));
    });
    xvfb.once("exit", (code) => reject(new Error(`Xvfb ended (${code}): ${xvfbErrors}`)));
  });
  const display = `:${number}`;

  const bus = spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"], { stdio: ["ignore", "pipe", "ignore"] });
  children.push(bus);
  const address = await new Promise<string>((resolveAddress, reject) => {
    let text = "";
    bus.stdout!.on("data", (chunk) => {
      text += chunk;
      const line = text.split("\n")[0];
      if (text.includes("\n")) resolveAddress(line.trim());
    });
    bus.once("exit", () => reject(new Error("dbus-daemon ended")));
  });
  const env: NodeJS.ProcessEnv = { ...process.env, DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address };
  // An X11 desktop of its own, also when the tests run inside a Wayland session.
  delete env.WAYLAND_DISPLAY;
  delete env.XDG_SESSION_TYPE;

  if (options.windowManager !== false) {
    const wm = spawn("openbox", ["--sm-disable"], { env, stdio: ["ignore", "ignore", "pipe"] });
    let wmErrors = "";
    wm.stderr!.on("data", (c) => (wmErrors += c));
    wm.once("exit", (code) => { if (code) console.error(`openbox ended (${code}): ${wmErrors}`); });
    children.push(wm);
    await waitFor("the window manager", () => {
      const r = spawnSync("xprop", ["-root", "_NET_SUPPORTING_WM_CHECK"], { env, encoding: "utf8" });
      return r.status === 0 && r.stdout.includes("window id");
    }, 60000);
  }

  return {
    kind: "x11",
    display,
    env,
    asUser: (cmd, args) => [cmd, args],
    hand: () => {},
    program: (name) => join(binDir, name),
    share: (path) => path,
    run(cmd, args) {
      const r = spawnSync(cmd, args, { env, encoding: "utf8", timeout: 20000 });
      return { status: r.status, stdout: r.stdout ?? "", stderr: r.stderr ?? "" };
    },
    async stop() {
      for (const child of children.reverse()) await kill(child);
    },
  };
}

// Why a headless sway cannot be had here, or "" when it can.
export function swayMissing(): string {
  const tools = ["sway", "swaymsg", "dbus-run-session", ...(process.getuid?.() === 0 ? ["setpriv"] : [])];
  for (const tool of tools) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) return `${tool} is not installed`;
  }
  return "";
}

const swayCleared = ["DISPLAY", "WAYLAND_DISPLAY", "SWAYSOCK", "I3SOCK", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY",
                     "XDG_SESSION_TYPE", "XDG_RUNTIME_DIR"];

// Sway as the only compositor of a session: headless, no input devices, software rendering, with a
// bar whose tray hosts the program's icon. Sway refuses root, so as root the session runs as
// `nobody`, in a folder it owns with a private XDG_RUNTIME_DIR.
async function startSway(options: DesktopOptions): Promise<Desktop> {
  const asRoot = process.getuid?.() === 0;
  const id = (flag: string) => Number(spawnSync("id", [flag, "nobody"], { encoding: "utf8" }).stdout.trim());
  const user = asRoot ? { uid: id("-u"), gid: id("-g") } : null;
  const asUser = (cmd: string, args: string[]): [string, string[]] =>
    user ? ["setpriv", [`--reuid=${user.uid}`, `--regid=${user.gid}`, "--clear-groups", cmd, ...args]] : [cmd, args];
  const hand = (path: string) => {
    if (!user) return;
    const r = spawnSync("chown", ["-R", `${user.uid}:${user.gid}`, path], { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`chown ${path}: ${r.stderr}`);
  };

  const base = mkdtempSync(join(tmpdir(), "zelkin-sway-"));
  chmodSync(base, 0o755);
  const runtime = join(base, "runtime");
  mkdirSync(runtime, { mode: 0o700 });
  const bin = join(base, "bin");
  mkdirSync(bin);
  // Sway's own exec tells the session's addresses (its socket, SWAYSOCK, the D-Bus session).
  const told = join(base, "session.env");
  const tell = join(base, "tell-session.sh");
  writeFileSync(tell, `#!/bin/sh\nenv > "${told}.part" && mv "${told}.part" "${told}"\n`, { mode: 0o755 });
  const config = join(base, "sway.config");
  writeFileSync(config, [
    "xwayland disable",
    `output HEADLESS-1 mode ${options.width ?? 1280}x${options.height ?? 800}`,
    "bar {", "  status_command while :; do sleep 60; done", "}",
    `exec ${tell}`, "",
  ].join("\n"));
  hand(base);

  const outer: NodeJS.ProcessEnv = { ...process.env };
  for (const name of swayCleared) delete outer[name];
  const [cmd, args] = asUser("dbus-run-session", ["--", "sway", "-c", config]);
  const session = spawn(cmd, args, {
    env: { ...outer, HOME: base, XDG_RUNTIME_DIR: runtime, XDG_SESSION_TYPE: "wayland", WLR_BACKENDS: "headless",
           WLR_LIBINPUT_NO_DEVICES: "1", WLR_RENDERER: "pixman" },
    stdio: ["ignore", "ignore", "pipe"], detached: true,
  });
  let log = "";
  session.stderr!.on("data", (c) => { log = (log + c).slice(-8000); });
  const ended = new Promise<void>((done) => session.once("exit", () => done()));
  const sessionEnv: Record<string, string> = {};
  const stopSession = async () => {
    if (session.exitCode === null && session.signalCode === null) {
      if (sessionEnv.SWAYSOCK) spawnSync(...asUser("swaymsg", ["exit"]), { env: { ...outer, SWAYSOCK: sessionEnv.SWAYSOCK }, timeout: 5000 });
      const late = setTimeout(() => { try { process.kill(-session.pid!, "SIGKILL"); } catch { /* gone */ } }, 5000);
      await ended;
      clearTimeout(late);
    }
    rmSync(base, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  };

  try {
    await waitFor("sway's session", () => {
      if (session.exitCode !== null) throw new Error(`sway ended (${session.exitCode}): ${log}`);
      return existsSync(told);
    }, 60000, 200);
  } catch (error) {
    await stopSession();
    throw error;
  }
  for (const line of readFileSync(told, "utf8").split("\n")) {
    const at = line.indexOf("=");
    if (at > 0) sessionEnv[line.slice(0, at)] = line.slice(at + 1);
  }
  const env: NodeJS.ProcessEnv = {
    ...outer, HOME: base, XDG_RUNTIME_DIR: runtime, XDG_SESSION_TYPE: "wayland", GDK_BACKEND: "wayland",
    WAYLAND_DISPLAY: sessionEnv.WAYLAND_DISPLAY, SWAYSOCK: sessionEnv.SWAYSOCK,
    DBUS_SESSION_BUS_ADDRESS: sessionEnv.DBUS_SESSION_BUS_ADDRESS,
  };

  // The build folder may be out of the user's reach (under root's home): files are copied.
  const share = (path: string, name = basename(path)) => {
    const copy = join(bin, name);
    if (!existsSync(copy)) {
      copyFileSync(path, copy);
      chmodSync(copy, 0o755);
    }
    return copy;
  };
  return {
    kind: "sway",
    display: sessionEnv.WAYLAND_DISPLAY ?? "",
    env,
    asUser,
    hand,
    program: (name) => share(join(binDir, name)),
    share,
    run(command, commandArgs) {
      const r = spawnSync(...asUser(command, commandArgs), { env, encoding: "utf8", timeout: 20000 });
      return { status: r.status, stdout: r.stdout ?? "", stderr: r.stderr ?? "" };
    },
    stop: stopSession,
  };
}

// A window (a view) of sway's tree.
export interface SwayView {
  name: string;
  app_id: string | null;
  pid: number;
  focused: boolean;
  shell: string;
}

export function swayViews(desktop: Desktop): SwayView[] {
  const r = desktop.run("swaymsg", ["-r", "-t", "get_tree"]);
  if (r.status !== 0) throw new Error(`swaymsg get_tree: ${r.stderr}`);
  const views: SwayView[] = [];
  const walk = (node: Record<string, unknown>) => {
    if (typeof node.pid === "number") views.push(node as unknown as SwayView);
    for (const key of ["nodes", "floating_nodes"]) {
      for (const child of (node[key] as Record<string, unknown>[] | undefined) ?? []) walk(child);
    }
  };
  walk(JSON.parse(r.stdout));
  return views;
}

// A user profile: the program's data and cache folders. Reusing one keeps the page's storage.
export function newProfile(): { home: string; remove(): void } {
  const home = mkdtempSync(join(tmpdir(), "zelkin-profile-"));
  // The web view's helper processes may still be writing their caches for a moment after the
  // program ends: retry, and leave a stubborn folder to the system's temporary-file cleaning.
  const remove = () => {
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch {
      // not the test's concern
    }
  };
  return { home, remove };
}

export interface ProgramOptions {
  args?: string[];
  profile?: string;
  binary?: string;
  env?: NodeJS.ProcessEnv;
  controlSocket?: boolean;
}

export class Program {
  readonly process: ChildProcess;
  stdout = "";
  stderr = "";
  private socket?: Socket;
  private pending = new Map<number, (answer: { ok: boolean; value?: unknown; error?: string }) => void>();
  private nextId = 1;
  private buffer = "";
  readonly exited: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;

  constructor(readonly desktop: Desktop, readonly options: ProgramOptions, readonly socketPath?: string) {
    const profile = options.profile ?? newProfile().home;
    const env: NodeJS.ProcessEnv = {
      ...desktop.env,
      HOME: profile,
      XDG_DATA_HOME: join(profile, "data"),
      XDG_CACHE_HOME: join(profile, "cache"),
      XDG_CONFIG_HOME: join(profile, "config"),
      ...(socketPath ? { ZELKIN_TEST_SOCKET: socketPath } : {}),
      ...options.env,
    };
    const binary = options.binary ?? desktop.program("zelkin-laptop-test");
    desktop.hand(profile);
    const [command, args] = desktop.asUser(binary, options.args ?? []);
    this.process = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    this.process.stdout!.on("data", (c) => (this.stdout += c));
    this.process.stderr!.on("data", (c) => (this.stderr += c));
    this.exited = new Promise((done) => this.process.once("exit", (code, signal) => done({ code, signal })));
  }

  get running(): boolean {
    return this.process.exitCode === null && this.process.signalCode === null;
  }

  async connect(timeoutMs = 20000): Promise<void> {
    if (!this.socketPath) throw new Error("started without a control socket");
    this.socket = await waitFor("the program's control socket", () => new Promise<Socket | false>((ok) => {
      const s = createConnection(this.socketPath!);
      s.once("connect", () => ok(s));
      s.once("error", () => ok(false));
    }), timeoutMs);
    this.socket.setEncoding("utf8");
    this.socket.on("data", (chunk: string) => {
      this.buffer += chunk;
      let nl;
      while ((nl = this.buffer.indexOf("\n")) >= 0) {
        const line = this.buffer.slice(0, nl);
        this.buffer = this.buffer.slice(nl + 1);
        const answer = JSON.parse(line);
        this.pending.get(answer.id)?.(answer);
        this.pending.delete(answer.id);
      }
    });
  }

  private request(body: Record<string, unknown>): Promise<{ ok: boolean; value?: unknown; error?: string }> {
    if (!this.socket) throw new Error("not connected");
    const id = this.nextId++;
    return new Promise((done) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        done({ ok: false, error: "no answer from the program within 30 s" });
      }, 30000);
      this.pending.set(id, (answer) => { clearTimeout(timer); done(answer); });
      this.socket!.write(JSON.stringify({ id, ...body }) + "\n");
    });
  }

  // Runs the body of an async function in the page's top frame and gives its JSON result.
  async eval<T = unknown>(body: string): Promise<T> {
    const answer = await this.request({ eval: body });
    if (!answer.ok) throw new Error(`page evaluation failed: ${answer.error}`);
    return answer.value as T;
  }

  // Calls a host command as the page does; a rejection comes back as {error: text}.
  async invoke(name: string, args: Record<string, unknown> = {}): Promise<{ value?: unknown; error?: string }> {
    return this.eval(`try { const v = await window.__zelkinInvoke(${JSON.stringify(name)}, ${JSON.stringify(args)});
      return { value: v instanceof ArrayBuffer ? Array.from(new Uint8Array(v)) : v }; }
      catch (e) { return { error: String(e) }; }`);
  }

  async pageReady(timeoutMs = 20000): Promise<void> {
    await this.connect(timeoutMs);
    await waitFor("the page", () => this.eval<boolean>(
      "return location.protocol === 'zelkin-app:' && document.readyState === 'complete' && typeof window.__zelkinInvoke === 'function'"),
    timeoutMs);
  }

  async snapshot(path: string): Promise<boolean> {
    const answer = await this.request({ snapshot: path });
    return answer.ok;
  }

  async stop(): Promise<void> {
    this.socket?.destroy();
    await kill(this.process);
  }
}

let socketCounter = 0;
export async function startProgram(desktop: Desktop, options: ProgramOptions = {}): Promise<Program> {
  const useSocket = options.controlSocket ?? !options.binary?.endsWith("/zelkin-laptop");
  const socketPath = useSocket ? join(tmpdir(), `zelkin-test-${process.pid}-${socketCounter++}.sock`) : undefined;
  return new Program(desktop, options, socketPath);
}

// The program's top-level window ids (by title), via xdotool.
export function programWindows(desktop: Desktop, onlyVisible = false): string[] {
  const args = ["search", ...(onlyVisible ? ["--onlyvisible"] : []), "--name", "^Zelk In for laptop$"];
  const r = desktop.run("xdotool", args);
  return r.stdout.split("\n").map((s) => s.trim()).filter(Boolean);
}

export function windowState(desktop: Desktop, id: string): string {
  return desktop.run("xprop", ["-id", id, "_NET_WM_STATE", "WM_STATE"]).stdout;
}
