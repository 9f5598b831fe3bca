// The program as a native Wayland client of a headless sway, as a user and the backend meet it:
// linked, agreed and in a zelk in, it names the programs of native windows in its reports and warns
// of a listed one, follows the focus, keeps snapshots around the warning, measures a window that
// keeps changing, and reads a browser's address by OCR from a native window's top strip.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binDir, newProfile, repoRoot, startDesktop, startProgram, swayMissing, swayViews, waitFor, type Desktop,
         type Program } from "../harness/desktop";
import { backendMissing, phoneWithSession } from "../harness/phone";
import { reportWaiter, type CheckedReport } from "../harness/reports";

const missing = backendMissing() || swayMissing();
const work = mkdtempSync(join(tmpdir(), "zelkin-sway-e2e-"));
const phone = phoneWithSession(join(work, "phone-session.json"));

interface Report extends CheckedReport {
  open: { name: string; site: boolean }[] | null;
  shadow: number | null;
  snapshots: number;
  fingerprint: string | null;
}

interface Reading {
  apps: string[];
  windows: { title: string; app: string; front: boolean; url: string }[];
  me: string;
}

// An address-bar picture of a listed site, as Chromium draws it (made by make.mjs beside it).
const fixtures = join(repoRoot, "tests", "fixtures", "address-bar");
const addressPicture = "chromium-light-1280-listed.png";
const address = (JSON.parse(readFileSync(join(fixtures, "expected.json"), "utf8")) as Record<string, string>)[addressPicture];

describe("the program native on sway", { skip: missing || undefined }, () => {
  let desktop: Desktop;
  let program: Program;
  const profile = newProfile();
  const windows = new Map<string, ChildProcess>();
  let zelkInId = "";
  const reports = reportWaiter<Report>(phone, () => program, { timeoutMs: 60_000, intervalMs: 500 });

  // A native window of a program called `name` (a copy of the test window under that name).
  function openWindow(name: string, title: string, ...extra: string[]): void {
    const path = desktop.share(join(binDir, "zelkin-test-window"), name);
    const child = spawn(...desktop.asUser(path, [title, `org.example.${name}`, ...extra]), { env: desktop.env, stdio: "ignore" });
    windows.set(title, child);
  }
  async function closeWindow(title: string): Promise<void> {
    const child = windows.get(title);
    windows.delete(title);
    if (!child || child.exitCode !== null) return;
    const gone = new Promise((done) => child.once("exit", done));
    child.kill();
    await gone;
  }
  // The program's own reading, as its page gets it over the command bridge.
  async function reading(): Promise<Reading> {
    const answer = await program.invoke("computer");
    assert.equal(answer.error, undefined);
    return answer.value as Reading;
  }

  before(async () => {
    // Screen change counts quietly (shadow mode) after 3 s; read when the link is made.
    phone("change", "shadow", "--seconds", "3", "--percent", "10");
    desktop = await startDesktop({ sway: true });
    program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
    await program.pageReady(60_000);
    const code = await waitFor("a link code", async () =>
      (await program.eval<string>(`return document.getElementById("code")?.textContent ?? ""`)).replace(" ", ""), 60_000);
    phone("claim", code, "--user", `sway${process.pid}`);
    zelkInId = String(phone("start", "30").id);
    await reports.since(Date.now() - 1000, (r) => r.zelk_in_id === zelkInId && r.state === "ok", "an ok report of the zelk in");
  });
  after(async () => {
    for (const title of [...windows.keys()]) await closeWindow(title);
    try { phone("end"); } catch { /* the backend may be gone */ }
    try { phone("change", "shadow", "--seconds", "10", "--percent", "10"); } catch { /* the backend may be gone */ }
    await program?.stop();
    await desktop?.stop();
    profile.remove();
    rmSync(work, { recursive: true, force: true });
  });

  test("its window is a native Wayland window named by the desktop entry's id", async () => {
    // A second start shows the running copy's window.
    const second = desktop.run(desktop.program("zelkin-laptop-test"), []);
    assert.equal(second.status, 0, second.stderr);
    const view = await waitFor("the program's window in sway's tree", () =>
      swayViews(desktop).find((v) => v.pid === program.process.pid), 20_000, 250);
    assert.equal(view.shell, "xdg_shell");
    assert.equal(view.app_id, "com.vantorel.zelkin.laptop");
    assert.equal(view.name, "Zelk In for laptop");
    // Closing only hides it.
    assert.equal(desktop.run("swaymsg", [`[pid=${program.process.pid}] kill`]).status, 0);
    await waitFor("the window hidden", () => !swayViews(desktop).some((v) => v.pid === program.process.pid), 20_000, 250);
    assert.ok(program.running);
  });

  test("a listed program's native window warns, counts, keeps snapshots, and the focus is followed", async (t) => {
    t.after(() => closeWindow("Library"));
    openWindow("alpha-notes", "Alpha Notes");
    const shownAt = Date.now();
    // Its title names nothing listed: only its program's name does.
    openWindow("steam", "Library");
    // The warning may have turned into a count by the time the phone looks.
    const warning = await reports.since(shownAt, (r) => r.state === "warning" || r.state === "distraction", "a warning report");
    assert.equal(warning.reason, "steam");
    assert.deepEqual(warning.open, [{ name: "steam", site: false }]);

    const seen = await reading();
    assert.equal(seen.me, "zelkin-laptop-test");
    assert.deepEqual(seen.windows.filter((w) => w.app !== seen.me).map((w) => [w.title, w.app]).sort(),
                     [["Alpha Notes", "alpha-notes"], ["Library", "steam"]]);
    assert.ok(seen.apps.includes("steam") && seen.apps.includes("alpha-notes"));
    for (const title of ["Alpha Notes", "Library"]) {
      assert.equal(desktop.run("swaymsg", [`[title="^${title}$"] focus`]).status, 0);
      const front = await waitFor(`"${title}" in front`, async () => {
        const fronts = (await reading()).windows.filter((w) => w.front).map((w) => w.title);
        return fronts.length === 1 && fronts[0] === title ? fronts : null;
      }, 10_000, 250);
      assert.deepEqual(front, [title]);
    }

    const counted = await reports.since(shownAt, (r) => r.state === "distraction", "a distraction report");
    assert.deepEqual(counted.reasons, ["steam"]);
    assert.equal(counted.zelk_in_id, zelkInId);
    // Pictures of the screen from around the warning are kept and chained.
    const kept = await reports.since(shownAt, (r) => r.snapshots > 0 && r.fingerprint !== null, "a report with snapshots");
    assert.match(kept.fingerprint!, /^[0-9a-f]{64}$/);

    const closedAt = Date.now();
    await closeWindow("Library");
    const cleared = await reports.since(closedAt, (r) => r.state === "ok", "an ok report after closing");
    assert.deepEqual(cleared.open ?? [], []);
    assert.equal(cleared.distractions, 1);
  });

  test("a native window that keeps changing is measured by the change meter", async (t) => {
    t.after(async () => {
      await closeWindow("Ramp");
      await closeWindow("Alpha Notes");
    });
    const before = reports.latest()?.shadow ?? 0;
    const since = Date.now();
    openWindow("ramp-player", "Ramp", "--changing");
    // Two counts: more than one window opening could bring.
    const later = await reports.since(since, (r) => (r.shadow ?? 0) >= before + 2, "a report with a higher shadow count", 90_000);
    assert.equal(later.state, "ok");
    assert.equal(later.zelk_in_id, zelkInId);
  });

  test("a listed site read by OCR from a native browser window's top strip is warned by its site name", async () => {
    assert.ok(address, `expected.json names ${addressPicture}`);
    const site = address.split("/")[0];
    const title = "Games - Chromium";
    const shownAt = Date.now();
    openWindow("chromium", title, "--image", desktop.share(join(fixtures, addressPicture)));
    const listed = await waitFor("the browser window in the program's reading", async () =>
      (await reading()).windows.find((w) => w.title === title), 20_000, 250);
    assert.equal(listed.app, "chromium");
    assert.equal(listed.url, "", "no address but by OCR");

    const warning = await reports.since(shownAt, (r) => r.state === "warning" || r.state === "distraction", "a warning report",
                                        90_000);
    assert.equal(warning.reason, site);
    assert.deepEqual(warning.open, [{ name: site, site: true }]);
    const r = desktop.run(desktop.program("zelkin-probe"), ["addresses", "--json"]);
    assert.equal(r.status, 0, r.stderr);
    const view = JSON.parse(r.stdout) as { windows: { title: string; url: string; source: string }[] };
    const window = view.windows.find((w) => w.title === title);
    assert.equal(window?.source, "ocr", JSON.stringify(view.windows));
    assert.ok(window.url.startsWith(`${site}/`), window.url);
  });
});
