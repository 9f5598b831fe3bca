// Snapshots and disputes as both sides of a dispute meet them: during a zelk in a distraction
// window shows for a few seconds; the reports announce a growing snapshot count and fingerprint;
// the phone disputes the minute around it; the laptop uploads the bundle; and the review tool
// finds that the bundle ends at the announced fingerprint, holds the pictures from around the
// warning, and notices one flipped byte; the next start counts the kept snapshots.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { binDir, newProfile, startDesktop, startProgram, waitFor, type Desktop, type Program } from "../harness/desktop";
import { backendMissing, phoneWithSession } from "../harness/phone";

const missing = backendMissing();
const work = mkdtempSync(join(tmpdir(), "zelkin-evidence-e2e-"));
const phone = phoneWithSession(join(work, "phone-session.json"));

interface Report {
  state: string;
  zelk_in_id: string | null;
  snapshots: number;
  fingerprint: string | null;
  reported_at: string;
}

const latest = () => (phone("status").report as Report | null) ?? null;

// Width and height from a JPEG's start-of-frame segment.
function jpegSize(bytes: Buffer): { width: number; height: number } {
  assert.equal(bytes.readUInt16BE(0), 0xffd8, "a JPEG starts with SOI");
  let at = 2;
  while (at + 9 < bytes.length) {
    assert.equal(bytes[at], 0xff, `a marker at ${at}`);
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xcf && ![0xc4, 0xc8, 0xcc].includes(marker)) {
      return { height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    }
    at += 2 + length;
  }
  throw new Error("no start-of-frame segment");
}

function review(...args: string[]) {
  const r = spawnSync(join(binDir, "zelkin-review"), args, { encoding: "utf8", timeout: 60_000 });
  return { status: r.status, out: `${r.stdout}${r.stderr}` };
}

describe("snapshots and a dispute", { skip: missing || undefined }, () => {
  let desktop: Desktop;
  let program: Program;
  const profile = newProfile();
  const windows: ChildProcess[] = [];
  let zelkInId = "";

  before(async () => {
    desktop = await startDesktop();
    program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
    await program.pageReady(30_000);
    const code = await waitFor("a link code", async () =>
      (await program.eval<string>(`return document.getElementById("code")?.textContent ?? ""`)).replace(" ", ""), 30_000);
    phone("claim", code, "--user", `evidence${process.pid}`);
    zelkInId = String(phone("start", "30").id);
    await waitFor("an ok report of the zelk in", () => {
      const r = latest();
      return r && r.zelk_in_id === zelkInId && r.state === "ok" ? r : null;
    }, 60_000, 500);
  });
  after(async () => {
    for (const w of windows) w.kill();
    try { phone("end"); } catch { /* the backend may be gone */ }
    await program?.stop();
    await desktop?.stop();
    profile.remove();
    rmSync(work, { recursive: true, force: true });
  });

  test("a warning's pictures are announced, disputed, uploaded and proved", async () => {
    // Nothing is kept while nothing happens.
    const quiet = latest()!;
    assert.equal(quiet.snapshots, 0);
    assert.equal(quiet.fingerprint, null);

    // Let the memory fill for more than the margin, then show a distraction for 3 seconds.
    await new Promise((r) => setTimeout(r, 8000));
    const shownAt = Date.now();
    const window = spawn("xmessage", ["-title", "reddit - dive into anything", "-geometry", "+40+40", "a distraction"],
                         { env: desktop.env, stdio: "ignore" });
    windows.push(window);
    await waitFor("a warning report", () => latest()?.state === "warning", 20_000, 250);
    await new Promise((r) => setTimeout(r, 3000));
    window.kill();
    const closedAt = Date.now();

    // The count grows while the warning lasts and for 5 seconds after; then it holds.
    const counts: number[] = [];
    const settled = await waitFor("the snapshot count to settle", () => {
      const r = latest();
      if (!r || r.zelk_in_id !== zelkInId) return null;
      if (counts.at(-1) !== r.snapshots) counts.push(r.snapshots);
      return Date.now() - closedAt > 20_000 && r.state === "ok" && r.snapshots > 0 ? r : null;
    }, 60_000, 1000);
    assert.match(settled.fingerprint ?? "", /^[0-9a-f]{64}$/);
    assert.ok(counts.length >= 2 || counts[0] === settled.snapshots, `counts seen: ${counts}`);
    // One screen, a picture every 2 s, from 5 s before the warning to 5 s after it ended.
    assert.ok(settled.snapshots >= 5 && settled.snapshots <= 12, `${settled.snapshots} snapshots kept`);

    // The phone disputes the minute around the warning.
    const dispute = phone("dispute", new Date(shownAt - 30_000).toISOString(), new Date(shownAt + 30_000).toISOString());
    assert.equal(dispute.fingerprint, settled.fingerprint);
    const file = join(work, "dispute.zisnap");
    // The bundle lands in storage before the laptop's confirmation of it: wait for both.
    const sent = await waitFor("the bundle in storage and the laptop's confirmation", () => {
      try {
        const bundle = phone("bundle", String(dispute.dispute_id), file);
        return bundle.sent === true ? bundle : null;
      } catch {
        return null;
      }
    }, 45_000, 1000);
    assert.equal(sent.sent, true, "the laptop confirmed the upload");

    const folder = join(work, "pictures");
    const checked = review("--pictures", folder, file, String(settled.fingerprint));
    assert.equal(checked.status, 0, checked.out);
    assert.match(checked.out, /MATCH/);
    assert.match(checked.out, new RegExp(`items:\\s+${settled.snapshots} \\(${settled.snapshots} pictures included, 0 left out\\)`));

    // Every picture is from around the warning (on the backend's clock, which is this machine's).
    const names = readdirSync(folder).sort();
    assert.equal(names.length, settled.snapshots);
    for (const name of names) {
      const m = /^(\d{6})_(\d{4}-\d\d-\d\dT\d\d)-(\d\d)-(\d\d\.\d{3}Z)_screen0\.jpg$/.exec(name);
      assert.ok(m, name);
      const t = Date.parse(`${m[2]}:${m[3]}:${m[4]}`);
      assert.ok(t >= shownAt - 8000 && t <= closedAt + 8000, `${name} lies outside the warning's margins`);
    }
    // The desktop is 1280 × 800; pictures are at most 640 wide.
    assert.deepEqual(jpegSize(readFileSync(join(folder, names[0]))), { width: 640, height: 400 });

    // The page to review it on holds every picture beside it.
    const page = join(work, "page");
    const viewed = review("--html", page, file, String(settled.fingerprint));
    assert.equal(viewed.status, 0, viewed.out);
    assert.deepEqual(readdirSync(page).sort(), [...names, "index.html"].sort());
    assert.match(readFileSync(join(page, "index.html"), "utf8"), /<h1>Matches the reported fingerprint<\/h1>/);

    // One flipped byte in a picture breaks the proof.
    const bytes = readFileSync(file);
    bytes[bytes.length - 100] ^= 0x01;
    const flipped = join(work, "flipped.zisnap");
    writeFileSync(flipped, bytes);
    const broken = review(flipped, String(settled.fingerprint));
    assert.equal(broken.status, 1, broken.out);
    assert.match(broken.out, /MISMATCH/);

    // The next start counts what this laptop keeps, on the page's last line.
    await program.stop();
    program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
    await program.pageReady(30_000);
    const line = await waitFor("the storage line", async () =>
      (await program.eval<string>(`return document.getElementById("storage-summary")?.textContent ?? ""`)) || null, 30_000);
    assert.match(line, new RegExp(`^This laptop keeps ${settled.snapshots} snapshots \\(0\\.\\d MB\\) from the last 2 days\\. ` +
                                  "They are only sent if you dispute a zelk in\\.$"));

    // Each picture is kept as a Blob typed image/jpeg, which the web view may keep as a file of
    // its own rather than inside the record.
    const forms = await program.eval<string[]>(`
      const db = await new Promise((resolve, reject) => {
        const open = indexedDB.open("zelkin-screen");
        open.onsuccess = () => resolve(open.result);
        open.onerror = () => reject(open.error);
      });
      const records = await new Promise((resolve, reject) => {
        const all = db.transaction("snapshots").objectStore("snapshots").getAll();
        all.onsuccess = () => resolve(all.result);
        all.onerror = () => reject(all.error);
      });
      db.close();
      return [...new Set(records.map((r) => (r.jpeg instanceof Blob ? r.jpeg.type : typeof r.jpeg)))];`);
    assert.deepEqual(forms, ["image/jpeg"]);
  });

  test("pictures are encoded in the page's worker, off the page's thread", async () => {
    const answer = await program.eval<unknown>(`
      const worker = new Worker(new URL("jpeg.worker.js", location.href));
      const answer = await new Promise((resolve) => {
        worker.onmessage = (event) => resolve(event.data);
        worker.onerror = (event) => resolve("error: " + event.message);
        setTimeout(() => resolve("no answer"), 10000);
        worker.postMessage({ id: 7, width: 2, height: 2, pixels: new Uint8Array(16).fill(200).buffer });
      });
      worker.terminate();
      return answer && typeof answer === "object" ? { id: answer.id, bytes: new Uint8Array(answer.jpeg).slice(0, 2) } : answer;`);
    assert.deepEqual(answer, { id: 7, bytes: { 0: 0xff, 1: 0xd8 } });
  });
});
