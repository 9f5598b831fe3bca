// The checks beside the distraction list, as a user and the phone meet them: coming back to the
// keys during a zelk in reports at once and nudges the phone; readings that stop for longer than
// the reshare time count one "screen checks stopped"; the video site brings up the prompt, from
// which the zelk in can be cancelled. Pictures go to build/artifacts/ for a person to look at.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { newProfile, repoRoot, startDesktop, startProgram, waitFor, type Desktop, type Program } from "../harness/desktop";
import { backendMissing, phoneBinary, phoneWithSession } from "../harness/phone";
import type { CheckedReport } from "../harness/reports";

const missing = backendMissing();

const work = mkdtempSync(join(tmpdir(), "zelkin-activity-e2e-"));
const session = join(work, "phone-session.json");
const phone = phoneWithSession(session);
const artifacts = join(repoRoot, "build", "artifacts");

interface Report extends CheckedReport {
  typing_ago: number | null;
}

const latest = () => (phone("status").report as Report | null) ?? null;

// `zelkin-phone listen` in the background: the nudges the phone receives, with their arrival times.
class Listener {
  readonly nudges: number[] = [];
  private readonly child: ChildProcess;
  private subscribed = false;
  private pending = "";

  constructor(seconds: number) {
    this.child = spawn(phoneBinary, ["listen", "--seconds", String(seconds)],
                       { env: { ...process.env, ZELKIN_PHONE_SESSION: session }, stdio: ["ignore", "pipe", "ignore"] });
    this.child.stdout!.setEncoding("utf8");
    this.child.stdout!.on("data", (chunk: string) => {
      this.pending += chunk;
      const lines = this.pending.split("\n");
      this.pending = lines.pop() ?? "";
      for (const line of lines) {
        if (!line.trim()) continue;
        const event = JSON.parse(line);
        if (event.event === "subscribed") this.subscribed = true;
        if (event.event === "nudge") this.nudges.push(Date.now());
      }
    });
  }

  ready(): Promise<boolean> {
    return waitFor("the phone's realtime subscription", () => this.subscribed, 20_000);
  }

  nudgeSince(since: number, timeoutMs = 10_000): Promise<number> {
    return waitFor("a nudge on the phone", () => this.nudges.find((t) => t >= since), timeoutMs);
  }

  stop(): void {
    this.child.kill("SIGTERM");
  }
}

describe("activity, checks stopped and the video prompt", { skip: missing || undefined }, () => {
  let desktop: Desktop;
  let program: Program;
  const profile = newProfile();
  const windows: ChildProcess[] = [];
  let zelkInId = "";

  async function reportSince(since: number, want: (r: Report) => boolean, what: string, timeoutMs = 30_000): Promise<Report> {
    let last: Report | null = null;
    try {
      return await waitFor(what, () => {
        last = latest();
        return last && Date.parse(last.reported_at) >= since && want(last) ? last : null;
      }, timeoutMs, 250);
    } catch (error) {
      const console = program ? program.stdout.split("\n").slice(-15).join("\n") : "";
      throw new Error(`${(error as Error).message}; the last report: ${JSON.stringify(last)}\nthe page's console:\n${console}`);
    }
  }

  async function newZelkIn(): Promise<void> {
    try { phone("end"); } catch { /* none running */ }
    zelkInId = String(phone("start", "30").id);
    await reportSince(Date.now() - 1000, (r) => r.zelk_in_id === zelkInId && r.state === "ok", "an ok report of the zelk in", 60_000);
  }

  async function picture(name: string): Promise<void> {
    await program.eval(`await document.fonts.ready;
      await Promise.race([Promise.all(document.getAnimations().map((a) => a.finished.catch(() => null))),
                          new Promise((r) => setTimeout(r, 5000))]);
      return null;`);
    mkdirSync(artifacts, { recursive: true });
    assert.ok(await program.snapshot(join(artifacts, `activity-${name}.png`)), `picture of ${name}`);
  }

  const shown = (id: string) => program.eval<boolean>(`return document.getElementById(${JSON.stringify(id)}).hidden === false`);
  const text = (id: string) => program.eval<string>(`return document.getElementById(${JSON.stringify(id)}).textContent`);

  before(async () => {
    desktop = await startDesktop();
    program = await startProgram(desktop, { args: [], profile: profile.home });
    await program.pageReady(30_000);
    const code = await waitFor("a link code", async () =>
      (await program.eval<string>(`return document.getElementById("code")?.textContent ?? ""`)).replace(" ", ""), 30_000);
    phone("claim", code, "--user", `activity${process.pid}`);
    await newZelkIn();
  });
  after(async () => {
    for (const w of windows) w.kill();
    try { phone("end"); } catch { /* the backend may be gone */ }
    await program?.stop();
    await desktop?.stop();
    profile.remove();
    rmSync(work, { recursive: true, force: true });
  });

  test("a key pressed after 15 s without input reports at once and nudges the phone", { timeout: 120_000 }, async () => {
    const listener = new Listener(60);
    try {
      await listener.ready();
      // Nothing touches the keys or the mouse of this display; wait until it has been still 15 s.
      await waitFor("15 s without input", async () => {
        const idle = await program.invoke("computer");
        const any = (idle.value as { idle?: { any?: number } } | undefined)?.idle?.any;
        return typeof any === "number" && any >= 15;
      }, 40_000, 500);
      const pressedAt = Date.now();
      assert.equal(desktop.run("xdotool", ["key", "shift"]).status, 0);
      const report = await reportSince(pressedAt, (r) => r.typing_ago !== null && r.typing_ago <= 2, "a report of the key press", 10_000);
      const reportedIn = Date.parse(report.reported_at) - pressedAt;
      assert.ok(reportedIn <= 2000, `reported ${reportedIn} ms after the key press`);
      // Arrival times are only as exact as this process's event loop, which the phone's status
      // calls block; that a nudge comes at all is what counts.
      await listener.nudgeSince(pressedAt);
    } finally {
      listener.stop();
    }
  });

  test("readings stopped past the reshare time count one \u201cscreen checks stopped\u201d", { timeout: 120_000 }, async () => {
    // From now on the `computer` command fails on its way to the host, as readings that stopped
    // would; the command channel goes through the page's fetch.
    await program.eval(`
      const fetch = window.fetch;
      window.__zelkinRestoreFetch = () => { window.fetch = fetch; };
      window.fetch = function (input, init) {
        const url = String(input instanceof Request ? input.url : input);
        if (url.startsWith("ipc:") && url.endsWith("/computer")) return Promise.reject(new TypeError("stopped for a test"));
        return fetch.apply(this, arguments);
      };
      return null;`);
    try {
      const stoppedAt = Date.now();
      await waitFor("the checks-stopped banner and bar", async () => await shown("banner") &&
        (await text("banner-title")) === "The checks stopped" && /^Checks stopped · \d+ s$/.test(await text("bar-status")), 30_000, 250);
      await picture("sharing");
      const counted = await reportSince(stoppedAt, (r) => r.reasons.includes("screen checks stopped"), "a count of the stop", 40_000);
      assert.equal(counted.distractions, 1);
      assert.equal(counted.zelk_in_id, zelkInId);
      assert.equal(await text("banner-title"), "The checks stopped: counted as a distraction");
      await picture("sharing-counted");
      // However long the stop lasts, it counts once.
      await new Promise((r) => setTimeout(r, 5000));
      assert.equal(latest()!.distractions, 1);
    } finally {
      await program.eval(`window.__zelkinRestoreFetch(); return null;`);
    }
    await waitFor("the banner gone once the readings are back", async () => !(await shown("banner")), 30_000, 250);
  });

  test("the video site brings up the prompt, and the zelk in can be cancelled from it", { timeout: 120_000 }, async () => {
    await newZelkIn();
    const listener = new Listener(60);
    try {
      await listener.ready();
      windows.push(spawn("xmessage", ["-title", "Cats compilation - YouTube", "-geometry", "+600+40", "a video"],
                         { env: desktop.env, stdio: "ignore" }));
      await waitFor("the video prompt", () => shown("youtube"), 20_000, 250);
      assert.equal(await text("youtube-text"),
                   "YouTube is fine for study. If you dispute this zelk in, whoever checks it sees snapshots of your screen.");
      assert.equal(await shown("youtube-note"), false);
      await picture("video-asking");

      // The first cancel is held up on its way, then gets no answer: the prompt shows it is
      // cancelling with both buttons disabled, then the failure with both answers possible.
      await program.eval(`
        const fetch = window.fetch;
        window.__zelkinReleaseCancel = null;
        window.fetch = function (input, init) {
          const url = String(input instanceof Request ? input.url : input);
          if (!url.includes("/rpc/screen_link_cancel_zelk_in")) return fetch.apply(this, arguments);
          window.fetch = fetch;
          return new Promise((_, reject) => { window.__zelkinReleaseCancel = () => reject(new TypeError("Failed to fetch")); });
        };
        document.getElementById("youtube-cancel").click();
        return null;`);
      await waitFor("the cancelling note", async () => (await text("youtube-note")) === "Cancelling the zelk in\u2026", 10_000, 100);
      assert.deepEqual(await program.eval(`return ["youtube-ok", "youtube-cancel"].map((id) => document.getElementById(id).disabled)`), [true, true]);
      await picture("video-cancelling");
      await program.eval(`window.__zelkinReleaseCancel(); return null;`);
      await waitFor("the failure note", async () => (await text("youtube-note")).startsWith("Couldn\u2019t cancel the zelk in: "), 10_000, 100);
      assert.equal(await text("youtube-note"), "Couldn\u2019t cancel the zelk in: Could not reach the Zelk In server. Check your internet connection.");
      assert.deepEqual(await program.eval(`return ["youtube-ok", "youtube-cancel"].map((id) => document.getElementById(id).disabled)`), [false, false]);
      assert.equal(await shown("youtube-cancel"), true);
      await picture("video-failed");
      assert.equal((phone("status").zelk_in as { state: string }).state, "running", "a failed cancel leaves the zelk in running");

      const cancelledAt = Date.now();
      await program.eval(`document.getElementById("youtube-cancel").click(); return null;`);
      await waitFor("the cancelled note", async () => (await text("youtube-note")) === "Zelk in cancelled. Your phone shows it now.", 20_000, 100);
      assert.equal(await shown("youtube"), true, "the prompt stays up with its note");
      assert.equal(await shown("youtube-cancel"), false);
      await picture("video-cancelled");

      const zelkIn = phone("status").zelk_in as { id: string; state: string; cancelled_by: string };
      assert.equal(zelkIn.id, zelkInId);
      assert.equal(zelkIn.state, "cancelled");
      assert.equal(zelkIn.cancelled_by, "laptop");
      await listener.nudgeSince(cancelledAt);

      await program.eval(`document.getElementById("youtube-ok").click(); return null;`);
      await waitFor("the prompt closed", async () => !(await shown("youtube")), 10_000, 100);
    } finally {
      listener.stop();
    }
  });
});
