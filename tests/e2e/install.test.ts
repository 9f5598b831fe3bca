// Installing for one user as a user does: the real install and uninstall scripts run in a temporary
// home whose path holds '%', spaces and quotes, and the menu and autostart entries started by GLib
// (`gio launch`) on a private desktop.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, openSync, readlinkSync, realpathSync,
  rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { binDir, startDesktop, startProgram, waitFor, type Desktop } from "../harness/desktop";

const id = "com.vantorel.zelkin.laptop";
let desktop: Desktop;
let work: string;
let stage: string;
let home: string;
let root: string;

// The user's environment: the desktop's, with this home and the XDG folders at their defaults.
function userEnv(extra: NodeJS.ProcessEnv = {}): NodeJS.ProcessEnv {
  const env: NodeJS.ProcessEnv = { ...desktop.env, HOME: home };
  for (const name of ["XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"]) delete env[name];
  return { ...env, ...extra };
}

function run(cmd: string, args: string[], options: { env?: NodeJS.ProcessEnv; cwd?: string } = {}) {
  const r = spawnSync(cmd, args, { env: options.env ?? userEnv(), cwd: options.cwd, encoding: "utf8", timeout: 60000 });
  return { status: r.status, stdout: r.stdout ?? "", stderr: r.stderr ?? "" };
}

function must(cmd: string, args: string[], options: { env?: NodeJS.ProcessEnv; cwd?: string } = {}): string {
  const r = run(cmd, args, options);
  assert.equal(r.status, 0, `${cmd} ${args.join(" ")}: ${r.stderr}`);
  return r.stdout;
}

// Processes whose program lies in the per-user install, with their arguments.
function installedProcesses(): { pid: number; args: string[] }[] {
  const found: { pid: number; args: string[] }[] = [];
  const realRoot = realpathSync(root);
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (!readlinkSync(`/proc/${name}/exe`).startsWith(realRoot + "/")) continue;
      const args = readFileSync(`/proc/${name}/cmdline`, "utf8").split("\0").slice(1, -1);
      found.push({ pid: Number(name), args });
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return found;
}

// GLib starts the entry as a desktop does. The program keeps gio's output open, so that goes to a
// file, read only when the launch fails.
function launch(entry: string): void {
  const log = join(work, "gio.log");
  const fd = openSync(log, "w");
  const r = spawnSync("gio", ["launch", entry], { env: userEnv(), stdio: ["ignore", fd, fd], timeout: 60000 });
  closeSync(fd);
  assert.equal(r.status, 0, `gio launch ${entry}: ${readFileSync(log, "utf8")}`);
}

async function stopInstalled(): Promise<void> {
  for (const { pid } of installedProcesses()) process.kill(pid, "SIGTERM");
  await waitFor("the installed program to end", () => installedProcesses().length === 0, 20000);
}

before(async () => {
  desktop = await startDesktop();
  work = mkdtempSync(join(tmpdir(), "zelkin-install-"));
  chmodSync(work, 0o755);
  // This build staged as a release stages it.
  stage = join(work, "unpacked");
  for (const component of ["program", "per_user"]) {
    must("cmake", ["--install", dirname(binDir), "--prefix", stage, "--component", component]);
  }
  home = join(work, `it's a "home" 100%`);
  mkdirSync(home);
  root = join(home, ".local", "lib", "zelkin-laptop");
});
after(async () => {
  if (root && existsSync(root)) await stopInstalled();
  await desktop?.stop();
  rmSync(work, { recursive: true, force: true });
});

describe("a per-user install in a home holding %, spaces and quotes", () => {
  test("GLib starts the program from the menu entry, and hidden from the autostart entry it writes", async () => {
    must("sh", [join(stage, "share", "zelkin-laptop", "install-per-user.sh")]);
    const menuEntry = join(home, ".local", "share", "applications", `${id}.desktop`);
    // The diagnostic tool's hidden entry, by which KDE Plasma lets it take screen pictures.
    const probeEntry = readFileSync(join(home, ".local", "share", "applications", `${id}.probe.desktop`), "utf8");
    assert.match(probeEntry, /^Exec=env ".*\/current\/bin\/zelkin-probe"$/m);
    assert.match(probeEntry, /^X-KDE-DBUS-Restricted-Interfaces=org\.kde\.KWin\.ScreenShot2$/m);
    launch(menuEntry);
    await waitFor("the program started from the menu", () => installedProcesses().length === 1, 30000);

    // Its first start registers it to start with the computer.
    const autostartEntry = join(home, ".config", "autostart", `${id}.desktop`);
    await waitFor("the autostart entry", () => existsSync(autostartEntry), 30000);
    await stopInstalled();

    launch(autostartEntry);
    const started = await waitFor("the program started at sign-in", () => installedProcesses()[0], 30000);
    assert.deepEqual(started.args, ["--hidden"]);
    await stopInstalled();
  });

  test("installing again from the installed copy leaves the running version in place", async () => {
    const program = join(root, "0.1.1", "bin", "zelkin-laptop");
    const before = statSync(program).ino;
    const running = await startProgram(desktop, {
      binary: join(home, ".local", "bin", "zelkin-laptop"), args: ["--hidden"], profile: home, controlSocket: false,
      env: { XDG_DATA_HOME: join(home, ".local", "share"), XDG_CONFIG_HOME: join(home, ".config"),
        XDG_CACHE_HOME: join(home, ".cache") },
    });
    try {
      await waitFor("the program", () => installedProcesses().length === 1, 30000);
      must("sh", [join(root, "current", "share", "zelkin-laptop", "install-per-user.sh")]);
      assert.equal(statSync(program).ino, before, "the running program's file was replaced");
      assert.equal(readlinkSync(join(root, "current")), "0.1.1");
      assert.ok(running.running);
      assert.ok(!readlinkSync(`/proc/${running.process.pid}/exe`).endsWith(" (deleted)"));

      // Uninstalling refuses while it runs: it could write its autostart entry again.
      const refused = run("sh", [join(root, "current", "share", "zelkin-laptop", "uninstall-per-user.sh")]);
      assert.equal(refused.status, 1);
      assert.match(refused.stderr, /Zelk In for laptop is running \(process \d+\); quit it/);
      assert.ok(existsSync(program));
    } finally {
      await running.stop();
    }
  });

  test("a failed install leaves no half-copied folder and the installed version as it was", () => {
    // A file the user cannot read stops the copy half-way.
    const broken = join(work, "broken");
    must("cp", ["-R", stage, broken]);
    writeFileSync(join(broken, "share", "zelkin-laptop", "version"), "0.1.1\n");
    const unreadable = join(broken, "share", "unreadable");
    writeFileSync(unreadable, "x");
    chmodSync(unreadable, 0o000);
    const program = join(root, "0.1.1", "bin", "zelkin-laptop");
    const before = statSync(program).ino;
    const r = asUser(["sh", join(broken, "share", "zelkin-laptop", "install-per-user.sh")]);
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /unreadable/);
    assert.deepEqual(readdirSync(root).sort(), ["0.1.1", "current"]);
    assert.equal(statSync(program).ino, before);
  });

  test("uninstalling with a relative XDG_CONFIG_HOME removes the entry where the program wrote it", async () => {
    // A start with the marker gone registers again, under the default folder: the program ignores a
    // relative XDG_CONFIG_HOME, and a folder of that name where the script runs is not its own.
    const autostartEntry = join(home, ".config", "autostart", `${id}.desktop`);
    rmSync(autostartEntry, { force: true });
    rmSync(join(home, ".config", id, "autostart-chosen"), { force: true });
    launch(join(home, ".local", "share", "applications", `${id}.desktop`));
    await waitFor("the autostart entry", () => existsSync(autostartEntry), 30000);
    await stopInstalled();
    const cwd = mkdtempSync(join(work, "cwd-"));
    const decoy = join(cwd, "relative", "autostart", `${id}.desktop`);
    mkdirSync(dirname(decoy), { recursive: true });
    writeFileSync(decoy, "[Desktop Entry]\n");
    must("sh", [join(root, "current", "share", "zelkin-laptop", "uninstall-per-user.sh")],
      { env: userEnv({ XDG_CONFIG_HOME: "relative", XDG_DATA_HOME: "relative" }), cwd });
    assert.ok(!existsSync(autostartEntry));
    assert.ok(!existsSync(join(home, ".config", id, "autostart-chosen")));
    assert.ok(!existsSync(join(home, ".local", "share", "applications", `${id}.desktop`)));
    assert.ok(!existsSync(join(home, ".local", "share", "applications", `${id}.probe.desktop`)));
    assert.ok(!existsSync(root));
    assert.ok(existsSync(decoy));
  });
});

// Root reads any file, so the unreadable file needs an ordinary user: as root, the install runs as
// nobody in the home handed over to it for the while.
const nobody = 65534;
function asUser(command: string[]) {
  if (process.getuid?.() !== 0) return run(command[0], command.slice(1));
  must("chown", ["-R", `${nobody}:${nobody}`, home]);
  try {
    return run("setpriv", ["--reuid", String(nobody), "--regid", String(nobody), "--clear-groups", "--", ...command]);
  } finally {
    must("chown", ["-R", "0:0", home]);
  }
}
