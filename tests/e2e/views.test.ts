// What the user sees: the tray icon driven over D-Bus as a desktop's tray host drives it, and
// pictures of the page's views kept under build/artifacts/ for a person to look at.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import { binDir, programWindows, startDesktop, startProgram, waitFor, windowState,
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
  desktop.run("xdotool", ["windowactivate", "--sync", id, "key", "alt+F4"]);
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
