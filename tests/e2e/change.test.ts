// Screen change without keyboard or mouse use, measured on the web view's real canvas: during a
// zelk in a screen that keeps changing counts quietly in shadow mode, and in live mode brings the
// "unidentified screen activity" warning, which then counts as a distraction.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { newProfile, startDesktop, startProgram, waitFor, type Desktop, type Program } from "../harness/desktop";
import { backendMissing, phoneWithSession } from "../harness/phone";
import { reportWaiter, type CheckedReport } from "../harness/reports";

const missing = backendMissing();

interface Report extends CheckedReport {
  shadow: number | null;
}

// A full-screen window that plays a rising grey ramp, 10 levels every 200 ms and wrapping at 250,
// so any two looks 0.5 to 4.5 s apart (a busy machine reads slower) differ by more than the
// meter's 24 levels. It is one X
// client for the whole run: under Xvfb every new client connection counts as input.
function changingScreen(desktop: Desktop, folder: string): () => void {
  const frames: string[] = [];
  for (let grey = 0; grey < 250; grey += 10) {
    const frame = join(folder, `ramp-${String(grey).padStart(3, "0")}.png`);
    const made = spawnSync("convert", ["-size", "1280x800", `xc:rgb(${grey},${grey},${grey})`, frame]);
    assert.equal(made.status, 0, `convert failed: ${made.stderr}`);
    frames.push(frame);
  }
  const player = spawn("animate", ["-delay", "20", "-loop", "0", "-geometry", "+0+0", ...frames],
                       { env: desktop.env, stdio: "ignore" });
  return () => player.kill();
}

for (const mode of ["shadow", "live"] as const) {
  describe(`a screen that keeps changing with no input, ${mode} mode`, { skip: missing || undefined }, () => {
    const work = mkdtempSync(join(tmpdir(), `zelkin-change-e2e-${mode}-`));
    const phone = phoneWithSession(join(work, "phone-session.json"));
    const profile = newProfile();
    let desktop: Desktop;
    let program: Program;
    let stopChanging = () => {};
    let zelkInId = "";

    const reports = reportWaiter<Report>(phone, () => program, { timeoutMs: 60_000, intervalMs: 500 });

    before(async () => {
      // The settings are read when the link is made, so the mode is set before the program starts.
      phone("change", mode, "--seconds", "3", "--percent", "10");
      desktop = await startDesktop();
      program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
      await program.pageReady(30_000);
      const code = await waitFor("a link code", async () =>
        (await program.eval<string>(`return document.getElementById("code")?.textContent ?? ""`)).replace(" ", ""), 30_000);
      phone("claim", code, "--user", `change-${mode}-${process.pid}`);
      zelkInId = String(phone("start", "30").id);
      await reports.since(Date.now() - 1000, (r) => r.zelk_in_id === zelkInId && r.state === "ok", "an ok report of the zelk in");
    });
    after(async () => {
      stopChanging();
      try {
        phone("end");
      } catch { /* the backend may be gone */ }
      try {
        phone("change", "shadow", "--seconds", "10", "--percent", "10");
      } catch { /* the backend may be gone */ }
      await program?.stop();
      await desktop?.stop();
      profile.remove();
      rmSync(work, { recursive: true, force: true });
    });

    if (mode === "shadow") {
      test("counts each 3 s of change in the reports' shadow count, with no warning", async () => {
        const since = Date.now();
        stopChanging = changingScreen(desktop, work);
        // A shadow count alone brings no report sooner than the cadence: up to 15 s each.
        const first = await reports.since(since, (r) => (r.shadow ?? 0) >= 1, "a report with a shadow count", 90_000);
        const later = await reports.since(since, (r) => (r.shadow ?? 0) > (first.shadow ?? 0), "a report with a higher shadow count", 90_000);
        assert.equal(later.zelk_in_id, zelkInId);
        assert.equal(later.state, "ok");
        assert.equal(later.distractions, 0);
      });
    } else {
      test("warns of unidentified screen activity, then counts it", async () => {
        const since = Date.now();
        stopChanging = changingScreen(desktop, work);
        const warning = await reports.since(since, (r) => r.state === "warning", "a warning report", 90_000);
        assert.equal(warning.reason, "unidentified screen activity");
        const counted = await reports.since(since, (r) => r.state === "distraction", "a distraction report", 90_000);
        assert.equal(counted.reason, "unidentified screen activity");
        assert.deepEqual(counted.reasons, ["unidentified screen activity"]);
        assert.ok(counted.distractions >= 1);
        assert.equal(counted.zelk_in_id, zelkInId);
      });
    }
  });
}
