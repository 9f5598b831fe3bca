// The program when its server goes away and when it was built without one: a backend that stops
// answering for a while turns the page offline, dated from the last report that got through, and
// the reports carry on once it answers again; a build left with the template's placeholder address
// shows the settings-missing note and sends nothing at all.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binDir, newProfile, startDesktop, startProgram, waitFor, type Desktop, type Program } from "../harness/desktop";
import { phoneBinary, phoneWithSession } from "../harness/phone";

const backendPid = Number(process.env.ZELKIN_BACKEND_PID || 0);
const outageMissing = !process.env.SUPABASE_URL
  ? "the local backend is not running (SUPABASE_URL is unset; run through scripts/test)"
  : !backendPid
    ? "ZELKIN_BACKEND_PID is unset: the backend was not started by this run, so it cannot be paused"
    : !existsSync(phoneBinary)
      ? `no phone simulator at ${phoneBinary}`
      : !existsSync(join(binDir, "zelkin-laptop-test"))
        ? `no program at ${join(binDir, "zelkin-laptop-test")}`
        : "";
const unconfiguredBinary = join(binDir, "zelkin-laptop-unconfigured-test");
const unconfiguredMissing = existsSync(unconfiguredBinary)
  ? ""
  : `no unconfigured program at ${unconfiguredBinary} (built with -DZELKIN_TEST_HOOKS=ON)`;

const work = mkdtempSync(join(tmpdir(), "zelkin-resilience-e2e-"));
const session = join(work, "phone-session.json");

const phone = phoneWithSession(session);

interface Report {
  state: string;
  zelk_in_id: string | null;
  reported_at: string;
}
const latestReport = () => (phone("status").report as Report | null) ?? null;
const reportedAt = (r: Report | null) => (r ? Date.parse(r.reported_at) : 0);

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

let desktop: Desktop | undefined;
before(async () => {
  if (!outageMissing || !unconfiguredMissing) desktop = await startDesktop();
});
after(async () => {
  await desktop?.stop();
  rmSync(work, { recursive: true, force: true });
});

describe("the backend stops for 20 seconds and starts again", { skip: outageMissing || undefined }, () => {
  const profile = newProfile();
  let program: Program | undefined;
  const text = (id: string) => program!.eval<string>(`return document.getElementById(${JSON.stringify(id)})?.textContent ?? ""`);

  after(async () => {
    // Never leave the shared backend paused, whatever failed.
    try { process.kill(backendPid, "SIGCONT"); } catch { /* already gone */ }
    try { phone("end"); } catch { /* nothing to end */ }
    await program?.stop();
    profile.remove();
  });

  test("the page goes offline from its last good report, and reports resume afterwards", async () => {
    program = await startProgram(desktop!, { args: ["--hidden"], profile: profile.home });
    await program.pageReady(30_000);
    const code = await waitFor("a link code", async () => (await text("code")).replace(" ", ""), 30_000);
    phone("claim", code, "--user", `outage${process.pid}`);
    const zelkIn = String(phone("start", "30").id);
    const startedAt = Date.now();
    await waitFor("a report of the zelk in", () => {
      const r = latestReport();
      return r && r.zelk_in_id === zelkIn && reportedAt(r) >= startedAt - 1000 ? r : null;
    }, 60_000, 250);
    await waitFor("the bar's countdown", async () => /^Zelked in · \d+:\d\d left$/.test(await text("bar-status")), 20_000);

    const lost = Number(await program.eval<string>(`return document.querySelector('[data-setting="lost"]').textContent`));
    assert.ok(lost >= 20, `lost time ${lost} s leaves room for the outage`);

    // Pause the backend a little before the page's next report is due, so that report is the
    // first one left unanswered and the outage shows well within the 20 seconds. Reports also
    // come between the beats when the status changes, and come faster until the readings are
    // fresh, so wait for two equal gaps between reports of a fine state.
    const times: number[] = [];
    const period = await waitFor("a steady report period", () => {
      const r = latestReport();
      const t = reportedAt(r);
      if (r?.state !== "ok") times.length = 0;
      else if (!times.length || t > times[times.length - 1]) times.push(t);
      const [a, b, c] = times.slice(-3);
      // The quickest cadence is 3 s; closer reports were made by a change.
      return c && c - b >= 2900 && Math.abs((c - b) - (b - a)) <= 1000 ? Math.min(15_000, c - b) : null;
    }, 90_000, 100);
    const lastSeen = times[times.length - 1];
    await sleep(Math.max(0, lastSeen + period - 2500 - Date.now()));

    let resumedAt = 0;
    const stoppedAt = Date.now();
    process.kill(backendPid, "SIGSTOP");
    try {
      const seen = await waitFor("the page to show itself offline", async () => {
        const before = Date.now();
        const bar = await text("bar-status");
        const after = Date.now();
        const m = /^No internet · (\d+) s$/.exec(bar);
        return m ? { left: Number(m[1]), before, after } : null;
      }, 19_000, 200);
      // "left" counts down to the outage's start plus the lost time, rounded up: that start lies
      // between these two bounds.
      const startLatest = seen.after + seen.left * 1000 - lost * 1000;
      const startEarliest = seen.before + (seen.left - 1) * 1000 - lost * 1000;
      assert.ok(startEarliest <= stoppedAt + 1000,
                `the outage is dated ${startEarliest - stoppedAt} ms after the pause, not from the last good report`);
      assert.ok(startLatest >= lastSeen - 1500,
                `the outage is dated ${lastSeen - startLatest} ms before the last report the backend got`);
      assert.equal(await text("banner-title"), "No internet connection");
      assert.match(await text("banner-text"),
                   /^(Reconnect within \d+ s or it counts as a distraction\. The checks carry on meanwhile; your phone shows this too\.|Distraction detected: reconnect and zelk back in within \d+ seconds? or fail\.)$/);
      await sleep(Math.max(0, stoppedAt + 20_000 - Date.now()));
    } finally {
      process.kill(backendPid, "SIGCONT");
      resumedAt = Date.now();
    }

    await waitFor("the reconnected notice", async () => (await text("banner-title")) === "Reconnected", 30_000, 200);
    await waitFor("the bar's countdown again", async () => /^Zelked in · \d+:\d\d left$/.test(await text("bar-status")), 20_000);
    const resumed = await waitFor("a report after the backend came back", () => {
      const r = latestReport();
      return r && reportedAt(r) >= resumedAt ? r : null;
    }, 60_000, 500);
    assert.equal(resumed.zelk_in_id, zelkIn);
  });
});

describe("an unconfigured build shows the settings-missing note and makes no request", { skip: unconfiguredMissing || undefined }, () => {
  const profile = newProfile();
  let program: Program | undefined;
  after(async () => {
    await program?.stop();
    profile.remove();
  });

  test("only the note shows, no code is made and nothing but the page's own files is loaded", async () => {
    program = await startProgram(desktop!, { binary: unconfiguredBinary, profile: profile.home });
    await program.pageReady(30_000);
    await waitFor("the settings-missing note",
                  () => program!.eval<boolean>(`return !document.getElementById("config-error").hidden`), 20_000);
    // Anything the start-up would send goes out at once; give it time to show.
    await sleep(5000);
    const page = await program.eval<{ title: string; text: string; foot: boolean; views: boolean[]; code: string; link: string | null }>(`
      const note = document.getElementById("config-error");
      return {
        title: note.querySelector("h2").textContent,
        text: note.querySelector("p").textContent,
        foot: document.querySelector(".foot").hidden,
        views: ["view-link", "view-agree", "view-running", "view-stopped"].map((id) => document.getElementById(id).hidden),
        code: document.getElementById("code").textContent,
        link: localStorage.getItem("zelkin-screen-link"),
      };`);
    assert.equal(page.title, "Settings missing");
    assert.equal(page.text, "This app was built without the Supabase address and publishable key. Fill in .env in the screen folder and build it again.");
    assert.equal(page.foot, true, "the foot line is hidden");
    assert.deepEqual(page.views, [true, true, true, true], "no view shows");
    assert.equal(page.code, "", "no link code");
    assert.equal(page.link, null, "no link stored");

    // Two witnesses that nothing left the page: the resource timings list every request that got
    // an answer (the page's own zelkin-app: files and the host's ipc: commands are allowed; the web
    // view lists neither), and the web view's console names every request it refused or that failed.
    const loaded = await program.eval<string[]>(`return performance.getEntriesByType("resource").map((e) => e.name)`);
    assert.deepEqual(loaded.filter((name) => !/^(zelkin-app|ipc):/.test(name)), [], "no request got an answer");
    const attempts = () => program!.stderr.split("\n").filter((line) => /^CONSOLE .*(Refused to connect|Failed to load|cannot load)/.test(line));
    assert.deepEqual(attempts(), [], "no request was tried");

    // The console does show an attempt, made here on purpose to the placeholder address.
    await program.eval(`await fetch("https://YOUR-PROJECT.supabase.co/rest/v1/rpc/screen_settings", { method: "POST" }).catch(() => null); return true;`);
    await waitFor("the deliberate request in the console", () => attempts().length > 0, 5000, 100);
  });
});
