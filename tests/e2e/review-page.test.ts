// The review page as the person deciding a dispute meets it: bundles written by the laptop's own
// bundle writer are turned into a page by `zelkin-review --html`, which a real browser opens from
// disk. The verdict reads right for a matching bundle, one with left-out pictures and gaps, and
// ones whose chain does not match; the pictures are tiles that open large on a click; the times
// show in the reviewer's own zone; the page keeps to a phone's width; and the browser refuses
// nothing under the page's content security policy.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";
import { buildBundle } from "../../page/src/checks/evidence/bundle";
import { FingerprintChain, sha256 } from "../../page/src/checks/evidence/chain";
import type { SnapshotRecord } from "../../page/src/checks/evidence/store";
import { binDir, repoRoot } from "../harness/desktop";
import { CHROMIUM, startHeadless, type Headless } from "../harness/headless-chromium";

const missing = existsSync(CHROMIUM) ? "" : `${CHROMIUM} is not installed`;
const work = mkdtempSync(join(tmpdir(), "zelkin-review-page-"));
// Screenshots stay after the run, for a person to look at.
const shots = join(repoRoot, "build", "test-output", "review-page");

const ZELK_IN = "zk-<b>7</b>";
const LINK = "ln-\u202e\"quoted\"";
const BASE = Date.UTC(2026, 11, 13, 18, 4, 5, 250);

// A labelled JPEG, as a screen picture stands in for one.
function picture(label: string, colour: string): Uint8Array {
  const r = spawnSync("convert", ["-size", "320x200", `xc:${colour}`, "-fill", "white", "-pointsize", "34", "-gravity", "center",
                                  "-annotate", "+0+0", label, "-quality", "60", "jpg:-"], { maxBuffer: 1 << 22 });
  assert.equal(r.status, 0, String(r.stderr));
  return new Uint8Array(r.stdout);
}

function record(seq: number, at: number, screen: number, jpeg: Uint8Array): SnapshotRecord {
  return { zelkInId: ZELK_IN, linkId: LINK, seq, t: at - 40, at, screen, jpeg };
}

// The fingerprint the laptop would report for these records: the chain over all of them.
async function laptopFingerprint(records: SnapshotRecord[]): Promise<string> {
  const chain = new FingerprintChain();
  for (const r of records) await chain.add(await sha256(r.jpeg as Uint8Array<ArrayBuffer>), r.at);
  return chain.fingerprint!;
}

async function writeBundle(name: string, records: SnapshotRecord[], leftOut: number[] = []): Promise<string> {
  const file = join(work, `${name}.zisnap`);
  const blob = await buildBundle(ZELK_IN, LINK, records, null, new Set(leftOut));
  writeFileSync(file, new Uint8Array(await blob.arrayBuffer()));
  return file;
}

function review(...args: string[]) {
  const r = spawnSync(join(binDir, "zelkin-review"), args, { encoding: "utf8", timeout: 120_000 });
  return { status: r.status, out: `${r.stdout}${r.stderr}` };
}

interface PageFacts {
  headline: string;
  verdictClass: string;
  verdict: string;
  ids: string[];
  pictures: number;
  leftOut: string[];
  gaps: string[];
  unproved: number;
  times: number;
  localTimes: number;
  zone: string;
  firstLocal: string;
  firstTileLoaded: boolean;
  screens: string[];
}

const readPage = `(async () => {
  const all = (s) => [...document.querySelectorAll(s)];
  const first = document.querySelector("li.item a.picture img");
  if (first) { first.scrollIntoView(); await first.decode().catch(() => {}); }
  return {
    headline: document.querySelector("#verdict h1").textContent,
    verdictClass: document.getElementById("verdict").className,
    verdict: document.querySelector("#verdict p").textContent,
    ids: [document.getElementById("zelk-in-id").textContent, document.getElementById("link-id").textContent],
    pictures: all("li.item a.picture img").length,
    leftOut: all("li.left-out .hole").map((h) => h.textContent),
    gaps: all("li.gap").map((g) => g.textContent),
    unproved: all("li.item.unproved").length,
    times: all("time[data-ms]").length,
    localTimes: all("time[data-ms] + .local").filter((l) => l.textContent.trim() !== "").length,
    zone: document.getElementById("zone").textContent,
    firstLocal: document.querySelector("li.item .local").textContent,
    firstTileLoaded: !!first && first.complete && first.naturalWidth === 320,
    screens: all("section.screen h2").map((h) => h.textContent),
  };
})()`;

describe("the review page in a browser", { skip: missing || undefined }, () => {
  let browser: Headless;
  const bundles: Record<string, { file: string; fingerprint: string }> = {};
  const colours = ["#3a6ea5", "#8a4f9e", "#2f7d4f", "#a5683a"];

  before(async () => {
    mkdirSync(shots, { recursive: true });
    // Two screens, a picture of each every 2 seconds.
    const good: SnapshotRecord[] = [];
    for (let k = 0; k < 4; k++) {
      for (let screen = 0; screen < 2; screen++) {
        good.push(record(good.length, BASE + k * 2000, screen, picture(`screen ${screen} · ${k}`, colours[screen])));
      }
    }
    bundles.good = { file: await writeBundle("good", good), fingerprint: await laptopFingerprint(good) };

    // One screen; the pictures from before and after the disputed minute travel as digests, and
    // 20 seconds without pictures lie between two warnings.
    const partly: SnapshotRecord[] = [];
    for (let k = 0; k < 10; k++) {
      const at = BASE + k * 2000 + (k >= 5 ? 20_000 : 0);
      partly.push(record(k, at, 0, picture(`picture ${k}`, colours[2])));
    }
    bundles.partly = { file: await writeBundle("partly", partly, [0, 1, 8, 9]), fingerprint: await laptopFingerprint(partly) };

    // The laptop announced only the first five pictures of the good bundle's eight.
    bundles.extended = { file: bundles.good.file, fingerprint: await laptopFingerprint(good.slice(0, 5)) };
    // Someone swapped one picture for another.
    const swapped = good.map((r) => (r.seq === 3 ? { ...r, jpeg: picture("swapped", colours[3]) } : r));
    bundles.swapped = { file: await writeBundle("swapped", swapped), fingerprint: bundles.good.fingerprint };

    // A zone half an hour off any whole-hour one, so a local time cannot pass for UTC by chance.
    browser = await startHeadless("Asia/Kolkata");
  });
  after(async () => {
    await browser?.close();
    rmSync(work, { recursive: true, force: true });
  });

  let pages = 0;
  let lastFolder = "";
  let writtenMs = 0;
  async function render(name: string, width = 1100): Promise<PageFacts> {
    const folder = join(work, `page-${++pages}-${name}`);
    lastFolder = folder;
    const { file, fingerprint } = bundles[name];
    const writing = performance.now();
    const made = review("--html", folder, file, fingerprint);
    writtenMs = performance.now() - writing;
    assert.ok(made.status === 0 || made.status === 1, made.out);
    assert.match(made.out, /page: {8}".*index\.html" \(with \d+ pictures\)/);
    await browser.open(pathToFileURL(join(folder, "index.html")).href, width);
    const facts = await browser.evaluate<PageFacts>(readPage);
    assert.deepEqual(browser.problems(), [], "the browser refused or reported nothing");
    // Every time has the reviewer's own beside it: the script ran under the page's policy.
    assert.ok(facts.times > 0);
    assert.equal(facts.localTimes, facts.times);
    assert.deepEqual(facts.ids, [ZELK_IN, LINK], "ids shown as text, markup and all");
    assert.match(facts.zone, /^Asia\/(Kolkata|Calcutta)$/);
    await browser.evaluate("window.scrollTo(0, 0)");
    writeFileSync(join(shots, `${name}-${width}.png`), await browser.screenshot());
    return facts;
  }

  test("verdicts, tiles, left-out items and gaps", async () => {
    for (const row of [
      { name: "good", headline: "Matches the reported fingerprint", cls: "match", pictures: 8, leftOut: 0, gaps: 0, unproved: 0,
        says: /are the ones the laptop announced/ },
      { name: "partly", headline: "Matches the reported fingerprint", cls: "match", pictures: 6, leftOut: 4, gaps: 1, unproved: 0,
        says: /all 10 items below/ },
      { name: "extended", headline: "Does not match the reported fingerprint", cls: "mismatch", pictures: 8, leftOut: 0, gaps: 0,
        unproved: 3, says: /passes the reported fingerprint after item 4 .*from item 5 \(seq 5, screen 1, 2026-12-13 18:04:09\.250 UTC\) on the items cannot be trusted/ },
      { name: "swapped", headline: "Does not match the reported fingerprint", cls: "mismatch", pictures: 8, leftOut: 0, gaps: 0,
        unproved: 8, says: /cannot be trusted from item 0 \(seq 0, screen 0, 2026-12-13 18:04:05\.250 UTC\) on/ },
    ]) {
      const facts = await render(row.name);
      assert.equal(facts.headline, row.headline, row.name);
      assert.equal(facts.verdictClass, `verdict ${row.cls}`, row.name);
      assert.match(facts.verdict, row.says, row.name);
      assert.equal(facts.pictures, row.pictures, row.name);
      assert.equal(facts.leftOut.length, row.leftOut, row.name);
      for (const hole of facts.leftOut) assert.match(hole, /^left out[0-9a-f]{64}$/, row.name);
      assert.equal(facts.gaps.length, row.gaps, row.name);
      assert.equal(facts.unproved, row.unproved, row.name);
      assert.ok(facts.firstTileLoaded, `${row.name}: the first tile shows its picture`);
      assert.deepEqual(facts.screens, row.name === "partly" ? ["Screen 0"] : ["Screen 0", "Screen 1"], row.name);
    }
    // 18:04:05.250 UTC is 23:34:05.250 in India.
    assert.match((await render("good")).firstLocal, /\b(11|23):34:05\.250\b/);
    const partly = await render("partly");
    assert.deepEqual(partly.gaps, ["No picture for 22.0 s (pictures come every 2.0 s)"]);
  });

  test("a tile opens its picture large, arrows step through the screen, Escape closes it", async () => {
    await render("partly");
    const box = await browser.evaluate<{ x: number; y: number; width: number; href: string }>(`(() => {
      const link = document.querySelector("li.item a.picture");
      link.scrollIntoView({ block: "center" });
      const r = link.getBoundingClientRect();
      return { x: r.x + r.width / 2, y: r.y + r.height / 2, width: r.width, href: link.getAttribute("href") };
    })()`);
    await browser.click(box.x, box.y);
    const viewer = `(async () => {
      const img = document.getElementById("viewer-picture");
      await img.decode().catch(() => {});
      return { open: document.getElementById("viewer").open, src: img.getAttribute("src"), width: img.naturalWidth,
               shownWidth: img.getBoundingClientRect().width, caption: document.getElementById("viewer-caption").textContent,
               url: location.href };
    })()`;
    const opened = await browser.evaluate<{ open: boolean; src: string; width: number; shownWidth: number; caption: string; url: string }>(viewer);
    assert.equal(opened.open, true);
    assert.equal(opened.src, box.href);
    assert.equal(opened.width, 320);
    assert.ok(opened.shownWidth > 2 * box.width, `shown ${opened.shownWidth} px wide, the tile ${box.width}`);
    assert.match(opened.caption, /^seq 2 · 2026-12-13 18:04:09\.250 UTC · /);
    assert.ok(opened.url.endsWith("index.html"), "the page stays; the picture shows over it");
    writeFileSync(join(shots, "partly-open.png"), await browser.screenshot());

    await browser.key("ArrowRight", "ArrowRight", 39);
    const next = await browser.evaluate<{ caption: string }>(viewer);
    assert.match(next.caption, /^seq 3 · /);
    await browser.key("Escape", "Escape", 27);
    assert.equal((await browser.evaluate<{ open: boolean }>(viewer)).open, false);
  });

  test("at a phone's width nothing runs off the side", async () => {
    for (const name of ["partly", "extended"]) {
      await render(name, 390);
      const widths = await browser.evaluate<{ page: number; view: number }>(
        `({ page: document.documentElement.scrollWidth, view: window.innerWidth })`);
      assert.ok(widths.page <= widths.view, `${name}: ${widths.page} px of content in ${widths.view} px`);
    }
  });

  test("a thousand pictures load as they come into view", async () => {
    const base = [0, 1, 2, 3].map((k) => picture(`many ${k}`, colours[k]));
    const records: SnapshotRecord[] = [];
    for (let k = 0; k < 1000; k++) {
      // Bytes after the end-of-image marker make each picture distinct without changing it.
      const jpeg = new Uint8Array(base[k % 4].length + 4);
      jpeg.set(base[k % 4]);
      new DataView(jpeg.buffer).setUint32(base[k % 4].length, k);
      records.push(record(k, BASE + k * 2000, 0, jpeg));
    }
    bundles.many = { file: await writeBundle("many", records), fingerprint: await laptopFingerprint(records) };
    const started = performance.now();
    const facts = await render("many");
    const loadedMs = performance.now() - started;
    assert.equal(facts.headline, "Matches the reported fingerprint");
    assert.equal(facts.pictures, 1000);
    assert.equal(readdirSync(lastFolder).length, 1001);
    const loaded = await browser.evaluate<number>(
      `[...document.querySelectorAll("li.item img")].filter((i) => i.complete && i.naturalWidth > 0).length`);
    assert.ok(loaded < 1000, `${loaded} of 1000 pictures loaded before scrolling`);
    console.log(`1000 pictures: page written in ${Math.round(writtenMs)} ms, written and opened in ${Math.round(loadedMs)} ms; ` +
                `${loaded} pictures loaded at first`);
  });
});
