// Linking as a user does it: the program shows a code and its QR picture, the phone claims the
// code, reports reach the backend, a zelk in started on the phone shows in them, and a restart
// links by itself. Runs the real program against the local backend and the phone simulator.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binDir, newProfile, startDesktop, startProgram, waitFor, type Desktop, type Program } from "../harness/desktop";
import { phoneBinary, phoneWithSession } from "../harness/phone";

const missing = !process.env.SUPABASE_URL
  ? "the local backend is not running (SUPABASE_URL is unset; run through scripts/test)"
  : !existsSync(phoneBinary)
    ? `no phone simulator at ${phoneBinary}`
    : !existsSync(join(binDir, "zelkin-laptop-test"))
      ? `no program at ${join(binDir, "zelkin-laptop-test")}`
      : "";

const work = mkdtempSync(join(tmpdir(), "zelkin-link-e2e-"));
const session = join(work, "phone-session.json");

// This file's user agrees on the laptop, as a user does.
const phone = phoneWithSession(session, { agreeBeforeStart: false });

interface Report {
  state: string;
  reason: string | null;
  zelk_in_id: string | null;
  keys: boolean | null;
  open: unknown[] | null;
  reported_at: string;
}

function latestReport(): Report | null {
  return (phone("status").report as Report | null) ?? null;
}

let desktop: Desktop;
let program: Program;
const profile = newProfile();

async function startLinked(): Promise<Program> {
  const p = await startProgram(desktop, { profile: profile.home });
  await p.pageReady(30_000);
  return p;
}

const text = (id: string) => program.eval<string>(`return document.getElementById(${JSON.stringify(id)})?.textContent ?? ""`);

// One desktop for every test of this file.
before(async () => {
  if (!missing) desktop = await startDesktop();
});
after(async () => {
  await desktop?.stop();
  rmSync(work, { recursive: true, force: true });
});

describe("linking the laptop with the phone", { skip: missing || undefined }, () => {
  let code = "";
  let scanned = "";
  let linkId = "";
  let zelkInId = "";
  const user = `e2e${process.pid}`;

  before(async () => {
    program = await startLinked();
  });
  after(async () => {
    await program?.stop();
    profile.remove();
  });

  test("a code appears and its QR picture on screen holds the code's address", async () => {
    const shown = await waitFor(
      "a code with its QR picture",
      () =>
        program.eval<string>(`const img = document.getElementById("qr");
          const row = document.querySelector(".qr-row");
          const code = document.getElementById("code").textContent;
          return img.complete && img.naturalWidth === 200 && row && !row.hidden ? code : "";`),
      30_000,
    );
    assert.match(shown, /^\S{3} \S+$/, "the code shows as three characters, a space and the rest");
    code = shown.replace(" ", "");
    assert.match(await text("code-expiry"), /^A new code appears in \d+ minutes?\.$/);
    await waitFor(
      "the storage summary",
      async () => (await text("storage-summary")) === "This laptop keeps no snapshots right now.",
      10_000,
    );

    // The picture may reach the screen a little after the page has it: look until it decodes.
    const shot = join(work, "screen.png");
    const decoded = await waitFor(
      "the QR picture on screen",
      async () => {
        rmSync(shot, { force: true });
        let taken = desktop.run("convert", ["x:root", shot]).status === 0 && existsSync(shot);
        if (!taken) taken = await program.snapshot(shot);
        if (!taken) return "";
        return spawnSync("zbarimg", ["--raw", "-q", shot], { encoding: "utf8" }).stdout.trim();
      },
      15_000,
      500,
    );
    // The code, and the claim token that lets a scanning phone past every guessing budget.
    assert.match(decoded, new RegExp(`^zelkin://screen/${code}\\?claim=[0-9a-f]{32}$`));
    scanned = decoded;
  });

  test("after the phone claims the scanned picture the reports come from a claimed link", async () => {
    assert.ok(scanned, "a QR picture was read");
    const claimedAt = Date.now();
    const claim = phone("claim", scanned, "--user", user);
    linkId = String(claim.link_id);
    const report = await waitFor(
      "a report after the claim",
      () => {
        const r = latestReport();
        return r && Date.parse(r.reported_at) >= claimedAt - 1000 ? r : null;
      },
      60_000,
      1000,
    );
    assert.ok(report.state, "the report has a state");
    await waitFor("the bar to name the account", async () => (await text("bar-status")) === `Linked to ${user}`, 20_000);
    const stored = await program.eval<{ id: string; claimed: boolean; username: string }>(
      `return JSON.parse(localStorage.getItem("zelkin-screen-link"))`,
    );
    assert.deepEqual([stored.id, stored.claimed, stored.username], [linkId, true, user]);
  });

  test("before its user agrees on the laptop, no zelk in starts and the laptop reads nothing", async () => {
    assert.ok(linkId, "the link was claimed");
    assert.throws(() => phone("start", "30"), /agreement_needed \(agree on the laptop first\)/);
    await waitFor("the agree view", () => program.eval<boolean>(`return !document.getElementById("view-agree").hidden`), 30_000);
    const asking = await waitFor("a report asking for the agreement", () => {
      const r = latestReport();
      return r?.reason === "agreement needed" ? r : null;
    }, 60_000, 1000);
    assert.deepEqual([asking.state, asking.zelk_in_id, asking.keys, asking.open ?? []], ["not_sharing", null, null, []],
                     "no reading is held");
  });

  test("a new account agrees in the agree view, and the reports stop asking for it", async () => {
    assert.ok(linkId, "the link was claimed");
    await waitFor("the agree view", () => program.eval<boolean>(`return !document.getElementById("view-agree").hidden`), 30_000);
    await waitFor("a report asking for the agreement", () => latestReport()?.reason === "agreement needed", 60_000, 1000);
    const disabled = await program.eval<boolean>(`
      for (const id of ["agree-adult", "agree-terms", "agree-screen"]) document.getElementById(id).click();
      await new Promise((r) => setTimeout(r, 100));
      const button = document.getElementById("agree-button");
      const was = button.disabled;
      button.click();
      return was;`);
    assert.equal(disabled, false, "the button is enabled once all three are ticked");
    await waitFor(
      "a report without the agreement",
      () => {
        const r = latestReport();
        return r && r.reason !== "agreement needed" ? r : null;
      },
      60_000,
      1000,
    );
    await waitFor("the running view", () => program.eval<boolean>(`return !document.getElementById("view-running").hidden`), 20_000);
  });

  test("a zelk in started on the phone appears in the reports, and the laptop nudges the phone", async () => {
    assert.ok(linkId, "the link was claimed");
    // The phone simulator sends no nudge of its own here, so one heard comes from the laptop.
    const listener = spawn(phoneBinary, ["listen", "--seconds", "120"], {
      env: { ...process.env, ZELKIN_PHONE_SESSION: session },
      stdio: ["ignore", "pipe", "pipe"],
    });
    let heard = "";
    listener.stdout.on("data", (chunk) => (heard += chunk));
    try {
      await waitFor("the phone to join the link's channel", () => heard.includes('"subscribed"'), 60_000, 200);
      const before = heard.length;
      const started = phone("start", "30");
      const id = String(started.id);
      zelkInId = id;
      const report = await waitFor(
        "a report naming the zelk in",
        () => {
          const r = latestReport();
          return r && r.zelk_in_id === id ? r : null;
        },
        60_000,
        1000,
      );
      assert.equal(report.zelk_in_id, id);
      await waitFor("a nudge from the laptop", () => heard.slice(before).includes('"nudge"'), 30_000, 200);
      await waitFor("the bar's countdown", async () => /^Zelked in · \d+:\d\d left$/.test(await text("bar-status")), 15_000);
    } finally {
      listener.kill();
    }
  });

  test("new documents during a zelk in pause the checks until the user agrees to them on the laptop", async () => {
    assert.ok(zelkInId, "a zelk in runs");
    phone("documents", "bump");
    await waitFor("the agree view", () => program.eval<boolean>(`return !document.getElementById("view-agree").hidden`), 30_000);
    const paused = await waitFor("a report asking for the agreement", () => {
      const r = latestReport();
      return r?.reason === "agreement needed" ? r : null;
    }, 60_000, 1000);
    assert.deepEqual([paused.state, paused.keys, paused.open ?? []], ["not_sharing", null, []], "no reading is held");
    assert.equal((phone("status").zelk_in as { state: string }).state, "running", "the zelk in itself runs on");
    // The boxes keep their ticks from the first agreement; the user reads the new documents and agrees.
    await program.eval(`for (const id of ["agree-adult", "agree-terms", "agree-screen"]) {
        const box = document.getElementById(id);
        if (!box.checked) box.click();
      }
      document.getElementById("agree-button").click(); return null;`);
    await waitFor("the checks to take the zelk in up again", () => {
      const r = latestReport();
      return r && r.zelk_in_id === zelkInId && r.reason !== "agreement needed" ? r : null;
    }, 60_000, 1000);
    await waitFor("the bar's countdown", async () => /^Zelked in · \d+:\d\d left$/.test(await text("bar-status")), 15_000);
  });

  test("a restart links by itself, without a new code", async () => {
    assert.ok(linkId, "the link was claimed");
    const stoppedAt = Date.now();
    await program.stop();
    // Ending the program (as a session's end or "Quit" does) leaves a last page-closed report.
    const closed = latestReport();
    assert.ok(closed && Date.parse(closed.reported_at) >= stoppedAt - 1000, "a report at the stop");
    assert.deepEqual([closed!.state, closed!.reason], ["not_sharing", "page closed"]);
    const restartedAt = Date.now();
    program = await startLinked();
    await waitFor(
      "a report from the restarted program",
      () => {
        const r = latestReport();
        return r && Date.parse(r.reported_at) >= restartedAt ? r : null;
      },
      60_000,
      1000,
    );
    await waitFor("the bar after the restart", async () => (await text("bar-status")).startsWith("Zelked in"), 20_000);
    const stored = await program.eval<{ id: string }>(`return JSON.parse(localStorage.getItem("zelkin-screen-link"))`);
    assert.equal(stored.id, linkId, "the same link is kept");
    assert.equal(String(phone("status").link_id), linkId);
    phone("end");
  });

  test("Stop and unlink forgets the link until Start again makes a new code", async () => {
    assert.ok(linkId, "the link was claimed");
    await waitFor("the running view", () => program.eval<boolean>(`return !document.getElementById("view-running").hidden`), 30_000);
    const asked = await program.eval<string[]>(`
      const asked = [];
      window.confirm = (q) => { asked.push(q); return true; };
      document.getElementById("stop-button").click();
      await new Promise((r) => setTimeout(r, 500));
      return asked;`);
    assert.equal(asked.length, 1);
    assert.match(asked[0], /^(Stop the checks and unlink this laptop\? Next time you’ll scan a new code\.|A zelk in is running\. Stopping now counts as a distraction\. Stop anyway\?)$/);
    await waitFor("the stopped view", () => program.eval<boolean>(`return !document.getElementById("view-stopped").hidden`), 20_000);
    assert.equal(await program.eval(`return localStorage.getItem("zelkin-screen-link")`), null);
    assert.throws(() => phone("status"), /link_not_found|not found|ended/i, "the backend no longer knows the link");
    await program.eval(`document.getElementById("restart-button").click(); return true;`);
    const fresh = await waitFor("a new code", async () => (await text("code")).replace(" ", ""), 30_000);
    assert.notEqual(fresh, code);
  });
});

describe("a code that runs out", { skip: missing || undefined }, () => {
  const codeProfile = newProfile();
  after(async () => {
    codeProfile.remove();
  });

  test("is replaced by a new code, without a message, when the backend says it expired", async () => {
    const p = await startProgram(desktop, { profile: codeProfile.home });
    try {
      await p.pageReady(30_000);
      const codeOf = () => p.eval<string>(`return document.getElementById("code").textContent.replace(" ", "")`);
      const first = await waitFor("a code", codeOf, 30_000);
      phone("expire", first);
      const second = await waitFor("a new code", async () => {
        const c = await codeOf();
        return c && c !== first ? c : "";
      }, 60_000, 500);
      assert.notEqual(second, first);
      assert.equal(await p.eval<string>(`return document.getElementById("link-message").textContent`), "");
      const stored = await p.eval<{ code: string }>(`return JSON.parse(localStorage.getItem("zelkin-screen-link"))`);
      assert.equal(stored.code, second);
    } finally {
      await p.stop();
    }
  });
});

describe("error reports from the page", { skip: missing || undefined }, () => {
  const secret = "SIGNEDUPLOADTOKEN";
  const reports = `${process.env.SUPABASE_URL}/_test/error-reports`;
  // The kept reports are the service key's to read.
  const service = { apikey: process.env.SUPABASE_SERVICE_KEY ?? "", Authorization: `Bearer ${process.env.SUPABASE_SERVICE_KEY ?? ""}` };
  const errorProfile = newProfile();
  after(async () => {
    errorProfile.remove();
  });

  test("an uncaught error is reported without tokens, query strings, headers or user", async () => {
    await fetch(reports, { method: "DELETE", headers: service });
    const p = await startProgram(desktop, { args: ["--hidden"], profile: errorProfile.home });
    try {
      await p.pageReady(30_000);
      const upload = `${process.env.SUPABASE_URL}/storage/v1/object/upload/sign/dispute-videos/l/d.zisnap?token=${secret}`;
      await p.eval(`
        await fetch(${JSON.stringify(upload)}, { method: "PUT", body: "x" }).catch(() => null);
        setTimeout(() => { throw new Error("upload to " + ${JSON.stringify(upload)} + " refused"); }, 0);
        return true;`);
      const received = await waitFor(
        "an error report",
        async () => {
          const list = (await (await fetch(reports, { headers: service })).json()) as unknown[];
          return list.length > 0 ? list : null;
        },
        20_000,
        500,
      );
      const text = JSON.stringify(received);
      assert.ok(!text.includes(secret), "no token in the report");
      assert.ok(!text.includes("token="), "no query string in the report");
      assert.match(text, /upload to http:\/\/127\.0\.0\.1:\d+\/storage\/v1\/object\/upload\/sign\/dispute-videos\/l\/d\.zisnap refused/);
      assert.match(text, /"part":"laptop app"/);
      assert.match(text, /"environment":"production"/);
      assert.ok(!/"user":\{/.test(text), "no user data");
      assert.ok(!/"headers":\{/.test(text), "no request headers");
      assert.ok(!/ipc:\/\/localhost\/[0-9a-f]{16,}\//.test(text), "no command channel token");
    } finally {
      await p.stop();
    }
  });
});

