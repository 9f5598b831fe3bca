// The ordinary desktop the cost benchmarks run on: two Chromium windows with a local page each and
// 18 small windows, on one screen or (secondScreen) a 1920x1080 and a 2560x1440 monitor side by side.
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binDir, waitFor, type Desktop } from "../../tests/harness/desktop";

export interface BusyDesktop {
  // The processes it started, ended by stop().
  stop(): void;
}

export async function busyDesktop(desktop: Desktop, secondScreen = false): Promise<BusyDesktop> {
  const children: ChildProcess[] = [];
  const scratch = mkdtempSync(join(tmpdir(), "zelkin-busy-"));
  const start = (cmd: string, args: string[], env = desktop.env) => {
    children.push(spawn(cmd, args, { env, stdio: "ignore" }));
  };
  const stop = () => {
    for (const child of children.reverse()) child.kill();
    rmSync(scratch, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  };
  try {
    if (secondScreen) {
      // One X screen split into two monitors, as a laptop with an external screen has.
      for (const args of [["--setmonitor", "left", "1920/508x1080/286+0+0", "none"],
                          ["--setmonitor", "right", "2560/677x1440/381+1920+0", "none"]]) {
        const r = desktop.run("xrandr", args);
        if (r.status !== 0) throw new Error(`xrandr ${args.join(" ")}: ${r.stderr}`);
      }
    }
    for (const i of [1, 2]) writeFileSync(join(scratch, `p${i}.html`), `<title>Cost Page ${i}</title><h1>page ${i}</h1>`);
    const server = spawn("python3", ["-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", scratch],
                         { stdio: ["ignore", "pipe", "pipe"] });
    children.push(server);
    const port = await new Promise<number>((resolve) => {
      let text = "";
      const seen = (chunk: Buffer) => { text += chunk; const m = /port (\d+)/.exec(text); if (m) resolve(Number(m[1])); };
      server.stdout!.on("data", seen);
      server.stderr!.on("data", seen);
    });
    start("/usr/libexec/at-spi-bus-launcher", ["--launch-immediately"]);
    const env = { ...desktop.env, ACCESSIBILITY_ENABLED: "1" };
    for (const i of [1, 2]) {
      start("/usr/bin/chromium", [
        "--no-sandbox", "--force-renderer-accessibility", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--no-default-browser-check", "--password-store=basic",
        `--user-data-dir=${join(scratch, "chromium")}`, "--new-window", `http://127.0.0.1:${port}/p${i}.html`,
      ], env);
      await waitFor(`Chromium window ${i}`, () => desktop.run("xdotool", ["search", "--name", `^Cost Page ${i} - Chromium$`]).status === 0, 90_000);
    }
    for (let i = 1; i <= 18; i++)
      start("xmessage", ["-geometry", `300x100+${i * 40}+${i * 30}`, "-title", `Window ${i}`, `window ${i}`]);
    await waitFor("18 small windows", () =>
      desktop.run("xdotool", ["search", "--name", "^Window [0-9]+$"]).stdout.trim().split("\n").length >= 18, 60_000);
    // Chromium's accessibility tree fills in after its first paint.
    await waitFor("both addresses readable", () =>
      (desktop.run(join(binDir, "zelkin-probe"), ["computer"]).stdout.match(/"url":"(http:\/\/)?127\.0\.0\.1/g) ?? []).length >= 2, 60_000);
  } catch (error) {
    stop();
    throw error;
  }
  return { stop };
}

// A full-screen photograph-like picture (a plasma fractal) in front of everything: the worst case
// for anything that compresses the screen.
export async function photoInFront(desktop: Desktop, width: number, height: number): Promise<BusyDesktop> {
  const scratch = mkdtempSync(join(tmpdir(), "zelkin-photo-"));
  const file = join(scratch, "photo.png");
  const made = desktop.run("convert", ["-size", `${width}x${height}`, "-seed", "7", "plasma:", file]);
  if (made.status !== 0) throw new Error(`convert: ${made.stderr}`);
  const viewer = spawn("display", ["-title", "Photo", "-geometry", `+0+0`, file], { env: desktop.env, stdio: "ignore" });
  await waitFor("the photo window", () => desktop.run("xdotool", ["search", "--name", "^Photo$"]).status === 0, 30_000);
  return {
    stop() {
      viewer.kill();
      rmSync(scratch, { recursive: true, force: true });
    },
  };
}
