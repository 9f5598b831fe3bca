// One way for end-to-end tests to get an X11 desktop (Xvfb + openbox + a private D-Bus session
// bus, which also carries AT-SPI and the tray) and to run the real program on it.
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createConnection, type Socket } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";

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
  display: string;
  env: NodeJS.ProcessEnv;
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
}

export async function startDesktop(options: DesktopOptions = {}): Promise<Desktop> {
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
    display,
    env,
    run(cmd, args) {
      const r = spawnSync(cmd, args, { env, encoding: "utf8", timeout: 20000 });
      return { status: r.status, stdout: r.stdout ?? "", stderr: r.stderr ?? "" };
    },
    async stop() {
      for (const child of children.reverse()) await kill(child);
    },
  };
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
    const binary = options.binary ?? join(binDir, "zelkin-laptop-test");
    this.process = spawn(binary, options.args ?? [], { env, stdio: ["ignore", "pipe", "pipe"] });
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
