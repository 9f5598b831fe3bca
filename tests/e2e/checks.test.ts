// The checks as a user meets them: during a zelk in a window titled with a listed name brings a
// warning report, counts as a distraction once the warning time has passed, and clears when the
// window goes; a program named on the apps list by its Windows, Mac or Linux name warns; a site
// the phone marks for study is neither warned nor counted.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, type ChildProcess } from "node:child_process";
import { copyFileSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { newProfile, startDesktop, startProgram, waitFor, type Desktop, type Program } from "../harness/desktop";
import { clusterMissing, clusterSql } from "../harness/cluster";
import { backendMissing, phoneWithSession } from "../harness/phone";
import { reportWaiter, type CheckedReport } from "../harness/reports";

const missing = backendMissing();

const work = mkdtempSync(join(tmpdir(), "zelkin-checks-e2e-"));
const session = join(work, "phone-session.json");

const phone = phoneWithSession(session);

interface Report extends CheckedReport {
  open: { name: string; site: boolean }[] | null;
}

// The program under test, whose console lines explain a missing report.
let watched: Program | undefined;
const reports = reportWaiter<Report>(phone, () => watched);
const latest = reports.latest;
const reportSince = reports.since;

describe("checks during a zelk in", { skip: missing || undefined }, () => {
  let desktop: Desktop;
  let program: Program;
  const profile = newProfile();
  const windows: ChildProcess[] = [];
  let zelkInId = "";

  // A plain X window with the given title, as another program would show.
  function openWindow(title: string): ChildProcess {
    const child = spawn("xmessage", ["-title", title, "-geometry", "+40+40", "a window of another program"],
                        { env: desktop.env, stdio: "ignore" });
    windows.push(child);
    return child;
  }

  // Apps entries whose program names no blocklist word finds in the text, so only the apps rule
  // can find them; each is named on one list only.
  const APPS = [
    { name: "Pinball Win", win: ["pinball-win-e2e"], mac: [] },
    { name: "Pinball Mac", win: [], mac: ["pinball-mac-e2e"] },
    { name: "Pinball Linux", win: [], mac: [], linux: ["pinball-linux-e2e"] },
  ];
  const removeTestApps = () => clusterSql(`update public.screen_settings
      set apps = (select coalesce(jsonb_agg(e order by p), '[]'::jsonb) from jsonb_array_elements(apps) with ordinality a(e, p)
                   where not coalesce(e ->> 'name', '') like 'Pinball %') where id;`);

  before(async () => {
    if (!clusterMissing) {
      removeTestApps();
      clusterSql(`update public.screen_settings set apps = apps || :'apps'::jsonb where id;`, { apps: JSON.stringify(APPS) });
    }
    desktop = await startDesktop();
    program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
    watched = program;
    await program.pageReady(30_000);
    const code = await waitFor("a link code", async () =>
      (await program.eval<string>(`return document.getElementById("code")?.textContent ?? ""`)).replace(" ", ""), 30_000);
    phone("claim", code, "--user", `checks${process.pid}`);
    zelkInId = String(phone("start", "30").id);
    await reportSince(Date.now() - 1000, (r) => r.zelk_in_id === zelkInId && r.state === "ok", "an ok report of the zelk in", 60_000);
  });
  after(async () => {
    if (!clusterMissing) removeTestApps();
    for (const w of windows) w.kill();
    try { phone("end"); } catch { /* the backend may be gone */ }
    await program?.stop();
    await desktop?.stop();
    profile.remove();
    rmSync(work, { recursive: true, force: true });
  });

  test("a listed name warns at once, counts after the warning time, and clears when closed", async () => {
    const shownAt = Date.now();
    const window = openWindow("reddit - dive into anything");
    const warning = await reportSince(shownAt, (r) => r.state === "warning", "a warning report");
    assert.equal(warning.reason, "reddit");
    assert.ok(Date.parse(warning.reported_at) - shownAt <= 2000,
              `warned ${Date.parse(warning.reported_at) - shownAt} ms after the window appeared`);

    const counted = await reportSince(shownAt, (r) => r.state === "distraction", "a distraction report");
    assert.equal(counted.distractions, 1);
    assert.deepEqual(counted.reasons, ["reddit"]);
    assert.equal(counted.zelk_in_id, zelkInId);

    const closedAt = Date.now();
    window.kill();
    const cleared = await reportSince(closedAt, (r) => r.state === "ok", "an ok report after closing");
    assert.equal(cleared.distractions, 1, "the count stays");
    assert.deepEqual(cleared.open ?? [], []);
  });

  test("a program named on the apps list warns, by its Windows, Mac or Linux name", { skip: clusterMissing || undefined }, async () => {
    for (const [list, program, reason] of [
      ["win", "pinball-win-e2e", "pinball win"],
      ["mac", "pinball-mac-e2e", "pinball mac"],
      ["linux", "pinball-linux-e2e", "pinball linux"],
    ]) {
      // A program runs under the name of its file.
      const file = join(work, program);
      copyFileSync("/bin/sleep", file);
      const startedAt = Date.now();
      const child = spawn(file, ["60"], { stdio: "ignore" });
      windows.push(child);
      const warned = await reportSince(startedAt, (r) => (r.open ?? []).some((o) => o.name === reason),
                                       `${reason} open, found by its ${list} name`);
      assert.ok(warned.state === "warning" || warned.state === "distraction", `${warned.state} for the ${list} name`);
      assert.equal(warned.reason, reason, `the ${list} name`);
      const closedAt = Date.now();
      child.kill();
      await reportSince(closedAt, (r) => !(r.open ?? []).some((o) => o.name === reason),
                        `${reason} no longer open after the ${list} program ended`);
    }
  });

  test("a name the phone marks for study is neither warned nor counted but is open", async () => {
    phone("end");
    zelkInId = String(phone("start", "30", "--study", "twitch").id);
    const startedAt = Date.now();
    await reportSince(startedAt - 1000, (r) => r.zelk_in_id === zelkInId && r.state === "ok", "an ok report of the new zelk in");
    const shownAt = Date.now();
    openWindow("twitch - live streams");
    const seen = await reportSince(shownAt, (r) => (r.open ?? []).some((o) => o.name === "twitch"), "twitch in the open list");
    await new Promise((r) => setTimeout(r, 7000));  // past the warning time
    const after = latest()!;
    assert.equal(after.state, "ok");
    assert.equal(after.distractions, 0);
    assert.equal(seen.state, "ok");
  });
});
