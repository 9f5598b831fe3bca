// What the user sees: the tray icon driven over D-Bus as a desktop's tray host drives it, and
// pictures of the page's views kept under build/artifacts/ for a person to look at.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { join } from "node:path";
import { binDir, programWindows, repoRoot, startDesktop, startProgram, waitFor, windowState,
         type Desktop, type Program } from "../harness/desktop";

let desktop: Desktop;
before(async () => { desktop = await startDesktop(); });
after(async () => { await desktop?.stop(); });

// The stand-in tray host: owns org.kde.StatusNotifierWatcher and prints each registration.
class TrayHost {
  readonly process: ChildProcess;
  output = "";
  constructor() {
    this.process = spawn(join(binDir, "zelkin-tray-watcher"), [], { env: desktop.env, stdio: ["ignore", "pipe", "inherit"] });
    this.process.stdout!.on("data", (c) => (this.output += c));
  }
  async ready(): Promise<void> {
    await waitFor("the tray host", () => this.output.includes("ready\n"));
  }
  // The bus names of the icons registered so far.
  items(): string[] {
    return [...this.output.matchAll(/^registered (\S+) /gm)].map((m) => m[1]);
  }
  async stop(): Promise<void> {
    if (this.process.exitCode !== null) return;
    const ended = new Promise((ok) => this.process.once("exit", ok));
    this.process.kill("SIGTERM");
    await ended;
  }
}

function gdbus(dest: string, path: string, method: string, ...args: string[]): string {
  // The icon's pictures alone print as about 2 MB of text.
  const r = spawnSync("gdbus", ["call", "--session", "--dest", dest, "--object-path", path, "--method", method, "--", ...args],
                      { env: desktop.env, encoding: "utf8", timeout: 20000, maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`${method}: ${r.error ?? ""} ${r.stderr?.trim() ?? ""}`);
  return r.stdout.trim();
}

// Closes the window as a user does (the window manager asks it to close); xdotool's windowclose
// would destroy the X window instead.
function closeAsUser(id: string): void {
  // The window manager's close request, as its title-bar button sends it; a synthetic Alt+F4 can
  // reach the window before the manager has focused it.
  desktop.run("wmctrl", ["-i", "-c", id]);
}

// The menu's entries as the host reads them: id and label, in order.
function menuEntries(item: string): Array<{ id: number; label: string; props: string }> {
  const layout = gdbus(item, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0", "-1", "[]");
  return [...layout.matchAll(/<\((\d+), \{([^}]*)\}/g)].map((m) => ({
    id: Number(m[1]),
    label: /'label': <'([^']*)'>/.exec(m[2])?.[1] ?? "",
    props: m[2],
  }));
}

function click(item: string, label: string): void {
  const entry = menuEntries(item).find((e) => e.label === label);
  assert.ok(entry, `menu entry ${label}`);
  gdbus(item, "/MenuBar", "com.canonical.dbusmenu.Event", String(entry.id), "clicked", "<0>", "0");
}

function nameOwned(name: string): boolean {
  return gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", name) === "(true,)";
}

async function iconOf(host: TrayHost, program: Program): Promise<string> {
  const name = `org.kde.StatusNotifierItem-${program.process.pid}-1`;
  await waitFor("the icon to register", () => host.items().includes(name));
  return name;
}

describe("the tray icon", () => {
  let host: TrayHost;
  before(async () => { host = new TrayHost(); await host.ready(); });
  after(async () => { await host?.stop(); });

  test("registers with the tray host, with the program's tooltip and picture", async () => {
    const program = await startProgram(desktop, { args: ["--hidden"] });
    try {
      await program.pageReady();
      const item = await iconOf(host, program);
      const tooltip = gdbus(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "ToolTip");
      assert.match(tooltip, /'Zelk In for laptop'/);
      const pixmap = gdbus(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "IconPixmap");
      assert.match(pixmap, /\(32, 32, /);
      const menu = gdbus(item, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu");
      assert.match(menu, /'\/MenuBar'/);
    } finally {
      await program.stop();
    }
  });

  test("a left click shows and focuses the hidden window", async () => {
    const program = await startProgram(desktop, { args: ["--hidden"] });
    try {
      await program.pageReady();
      const item = await iconOf(host, program);
      assert.equal(programWindows(desktop, true).length, 0);
      gdbus(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0", "0");
      const [id] = await waitFor("a visible window", () => {
        const w = programWindows(desktop, true);
        return w.length === 1 ? w : undefined;
      });
      await waitFor("the window to take the focus",
                    () => desktop.run("xdotool", ["getactivewindow"]).stdout.trim() === id);
      // The window carries the same picture as the icon.
      // (Only its first two numbers, width and height: the whole picture prints as megabytes.)
      assert.match(desktop.run("xprop", ["-len", "8", "-id", id, "_NET_WM_ICON"]).stdout, /Icon \(256 x 256\)/);
      // The middle button and the wheel do nothing.
      gdbus(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.SecondaryActivate", "0", "0");
      gdbus(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Scroll", "1", "vertical");
      assert.ok(program.running);
    } finally {
      await program.stop();
    }
  });

  test("the menu reads Open Zelk In, then Quit, and Open brings a closed window back", async () => {
    const program = await startProgram(desktop, { args: [] });
    try {
      await program.pageReady();
      const item = await iconOf(host, program);
      const entries = menuEntries(item);
      assert.deepEqual(entries.map((e) => e.label), ["Open Zelk In", "Quit"]);
      for (const e of entries) {
        assert.doesNotMatch(e.props, /'type'|'shortcut'|'toggle-type'|'enabled': <false>/, e.label);
      }

      const [id] = await waitFor("a visible window", () => {
        const w = programWindows(desktop, true);
        return w.length === 1 ? w : undefined;
      });
      closeAsUser(id);
      await waitFor("the window to hide", () => programWindows(desktop, true).length === 0);
      click(item, "Open Zelk In");
      await waitFor("the window to show again", () => programWindows(desktop, true).length === 1);
      assert.match(windowState(desktop, id), /Normal/);
    } finally {
      await program.stop();
    }
  });

  test("a host that asks the icon to show its menu itself gets it drawn by the program", async () => {
    const program = await startProgram(desktop, { args: ["--hidden"] });
    try {
      await program.pageReady();
      const item = await iconOf(host, program);
      const mine = () => desktop.run("xdotool", ["search", "--onlyvisible", "--pid", String(program.process.pid), ""])
        .stdout.split("\n").filter(Boolean);
      const before = mine().length;
      gdbus(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem.ContextMenu", "300", "300");
      await waitFor("the menu to show", () => mine().length > before);
      assert.equal(programWindows(desktop, true).length, 0, "the main window stays hidden");
      desktop.run("xdotool", ["key", "Escape"]);
      await waitFor("the menu to close", () => mine().length === before);
      assert.ok(program.running);
    } finally {
      await program.stop();
    }
  });

  test("Quit ends the process with status 0 and removes the icon", async () => {
    const program = await startProgram(desktop, { args: ["--hidden"] });
    await program.pageReady();
    const item = await iconOf(host, program);
    click(item, "Quit");
    const end = await Promise.race([
      program.exited,
      new Promise((_, fail) => setTimeout(() => fail(new Error("the program did not end")), 10000)),
    ]);
    assert.deepEqual(end, { code: 0, signal: null });
    assert.equal(nameOwned(item), false, "the icon's bus name is gone");
    assert.equal(programWindows(desktop).length, 0);
  });
});

describe("the tray icon without a tray host", () => {
  test("the program keeps running, says so once, and the icon appears when a host starts", async () => {
    const program = await startProgram(desktop, { args: ["--hidden"] });
    let host: TrayHost | undefined;
    try {
      await program.pageReady();
      await waitFor("the notice", () => program.stderr.includes("no tray host"));
      assert.ok(program.running);
      host = new TrayHost();
      await host.ready();
      await iconOf(host, program);
      await host.stop();
      host = new TrayHost();
      await host.ready();
      await iconOf(host, program);
      assert.equal(program.stderr.split("no tray host").length - 1, 1, program.stderr);
    } finally {
      await host?.stop();
      await program.stop();
    }
  });
});

// The views as a user sees them, through the whole road: the local backend makes a code, the
// phone simulator claims it and starts a zelk in, and a window named after a listed site brings
// up a warning. Pictures are kept under build/artifacts/ for a person to look at.
describe("the page's views", () => {
  // The local backend started by scripts/test (SUPABASE_URL and its keys in the environment), or
  // one of our own when run alone.
  const port = Number(process.env.ZELKIN_E2E_BACKEND_PORT ?? 54321);
  const url = process.env.SUPABASE_URL ?? `http://127.0.0.1:${port}`;
  const artifacts = join(repoRoot, "build", "artifacts");
  let backend: ChildProcess | undefined;
  let backendData: { home: string; remove(): void } | undefined;
  let backendEnded = false;
  let phoneEnv: NodeJS.ProcessEnv;

  before(async () => {
    mkdirSync(artifacts, { recursive: true });
    // The backend's PostgreSQL runs as the "postgres" user, which must reach its folder.
    const home = mkdtempSync(join("/var/tmp", "zelkin-views-e2e-"));
    chmodSync(home, 0o755);
    backendData = { home, remove: () => rmSync(home, { recursive: true, force: true }) };
    phoneEnv = { ...process.env, ZELKIN_PHONE_SESSION: join(home, "phone-session.json") };
    if (process.env.SUPABASE_URL) return;

    const data = join(home, "backend");
    backend = spawn(join(binDir, "zelkin-backend"), ["--data", data, "--port", String(port)],
                    { stdio: ["ignore", "ignore", "inherit"] });
    backend.once("exit", () => (backendEnded = true));
    await waitFor("the local backend", async () => {
      if (backendEnded) throw new Error("zelkin-backend ended");
      try {
        return (await fetch(`${url}/rest/v1/`)).status > 0;
      } catch {
        return false;
      }
    }, 90000, 250);
    const env = spawnSync(join(binDir, "zelkin-backend"), ["env", "--port", String(port), "--data", data], { encoding: "utf8" });
    for (const line of env.stdout.split("\n")) {
      const m = /^(?:export\s+)?([A-Z_]+)=(.*)$/.exec(line.trim());
      if (m) phoneEnv[m[1]] = m[2].replace(/^["']|["']$/g, "");
    }
  });
  after(async () => {
    if (backend && backend.exitCode === null) {
      const ended = new Promise((ok) => backend!.once("exit", ok));
      backend.kill("SIGTERM");
      await ended;
    }
    backendData?.remove();
  });

  function phone(...args: string[]): string {
    const r = spawnSync(join(binDir, "zelkin-phone"), ["--url", url, ...args], { env: phoneEnv, encoding: "utf8", timeout: 30000 });
    if (r.status !== 0) throw new Error(`zelkin-phone ${args.join(" ")}: ${r.stderr}`);
    return r.stdout;
  }

  async function picture(program: Program, name: string): Promise<void> {
    // Let the handwriting font and the entrance animations settle first.
    await program.eval(`await document.fonts.ready;
      const settled = Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null)));
      await Promise.race([settled, new Promise((r) => setTimeout(r, 5000))]);
      await new Promise((r) => setTimeout(r, 100));
      return null;`);
    assert.ok(await program.snapshot(join(artifacts, `views-${name}.png`)), `picture of ${name}`);
  }

  const shown = (program: Program, id: string) =>
    program.eval<boolean>(`return document.getElementById(${JSON.stringify(id)}).hidden === false`);
  const text = (program: Program, id: string) =>
    program.eval<string>(`return document.getElementById(${JSON.stringify(id)}).textContent`);

  test("link, agree and running views, and a warning during a zelk in", { timeout: 240000 }, async () => {
    const program = await startProgram(desktop, { args: [] });
    let distraction: ChildProcess | undefined;
    try {
      await program.pageReady();
      const code = await waitFor("a code", async () => (await text(program, "code")).replace(/\s/g, ""), 30000);
      assert.ok(await shown(program, "view-link"));
      assert.match(await text(program, "code-expiry"), /^A new code appears in \d+ minutes?\.$/);
      assert.equal(await text(program, "bar-status"), "Not linked yet");
      assert.ok((await program.eval<number>("return (await document.fonts.load('18px Kalam')).length")) > 0,
                "the Kalam font ships with the page");
      assert.equal(await program.eval("return getComputedStyle(document.body).backgroundColor"), "rgb(251, 241, 176)");
      await picture(program, "link");

      // The about dialog opens as a modal with the focus on its title, its numbers filled in.
      await program.eval(`document.querySelector('.foot a[data-open="about"]').click(); return null;`);
      assert.equal(await program.eval("return document.getElementById('about').open"), true);
      assert.equal(await program.eval("return document.activeElement && document.activeElement.id"), "about-title");
      const numbers = await program.eval<string[]>(
        "return Array.from(document.querySelectorAll('#about [data-setting]')).map((e) => e.dataset.setting + '=' + e.textContent)");
      assert.equal(numbers.length, 3);
      for (const n of numbers) assert.match(n, /^(warning|reshare|lost)=\d+$/);
      await picture(program, "about");
      await program.eval("document.querySelector('#about form button').click(); return null;");
      assert.equal(await program.eval("return document.getElementById('about').open"), false);

      phone("claim", code, "--user", "Sam");
      await waitFor("the agree view", () => shown(program, "view-agree"), 30000);
      assert.equal(await text(program, "bar-status"), "Linked to Sam");
      await picture(program, "agree");

      await program.eval(`for (const id of ["agree-adult", "agree-terms", "agree-screen"]) document.getElementById(id).click();
        document.getElementById("agree-button").click(); return null;`);
      await waitFor("the running view", () => shown(program, "view-running"), 30000);

      phone("start", "30");
      await waitFor("the zelk in", async () => /^Zelked in · (29|30):\d\d left$/.test(await text(program, "bar-status")), 40000);
      await picture(program, "running");
      distraction = spawn("xmessage", ["-title", "Netflix - Watch TV Shows Online", "Netflix"], { env: desktop.env, stdio: "ignore" });
      await waitFor("the warning banner", () => shown(program, "banner"), 30000).catch(async (e) => {
        throw new Error(`${e.message}; the facts read: ${await text(program, "facts")}`);
      });
      assert.match(await text(program, "banner-title"), /NETFLIX.*is open on this laptop/);
      assert.match(await text(program, "bar-status"), /^Close it now · \d s$/);
      await picture(program, "running-warning");
      // The same in a narrow window.
      const [main] = programWindows(desktop, true);
      desktop.run("xdotool", ["windowsize", "--sync", main, "420", "600"]);
      await picture(program, "running-warning-narrow");
      const windowAbove = programWindows(desktop, true).some((id) => windowState(desktop, id).includes("_NET_WM_STATE_ABOVE"));
      assert.ok(windowAbove, "the window is held on top during the warning");
      // Closed (or counted), the warning lets the window go.
      distraction.kill();
      await waitFor("the window to be let go", () =>
        programWindows(desktop, true).every((id) => !windowState(desktop, id).includes("_NET_WM_STATE_ABOVE")), 30000);
    } finally {
      distraction?.kill();
      await program.stop();
    }
  });
});
