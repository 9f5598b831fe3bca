// @vitest-environment happy-dom
// The composition root: a build without a backend starts nothing, and a built page's parts are
// the real checks, reached by reporting, the scheduler and the lifecycle alike.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { IDBFactory, IDBKeyRange } from "fake-indexeddb";
import { type MockInstance, afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { SnapshotStore } from "./checks/evidence/store";
import { areaAverageSurface } from "./checks/screens/surface";
import type { ComputerReading } from "./checks/types";
import { FakeBackend } from "./link/fake-backend";
import { linkState, resetLinkStateForTests, settingsState, zelkInState } from "./link/state";
import { buildPage, type Page } from "./page";

const markup = readFileSync(join(__dirname, "..", "index.html"), "utf8");
const withoutStyleSheet = markup.replace(/<link rel="stylesheet"[^>]*>/, "");

describe("start-up of a build without a backend", () => {
  it("shows the settings-missing note, hides the foot line and starts nothing", async () => {
    const { startPage } = await import("./page");
    const { linkState } = await import("./link/state");
    const page = new DOMParser().parseFromString(withoutStyleSheet, "text/html");
    globalThis.document.body.innerHTML = page.body.innerHTML;
    const calls: string[] = [];
    window.__zelkinInvoke = async (name: string) => void calls.push(name);
    const started = await startPage("beat.worker.js");
    expect(started).toBeNull();
    expect(globalThis.document.getElementById("config-error")!.hidden).toBe(false);
    expect(globalThis.document.querySelector<HTMLElement>(".foot")!.hidden).toBe(true);
    expect(calls).toEqual([]);
    expect(linkState.current).toBeNull();
    expect(linkState.making).toBe(false);
  });
});

describe("a built page", () => {
  const reading: ComputerReading = {
    apps: ["steam"],
    windows: [{ app: "chrome", title: "Chess - Play", url: "", front: true }],
    idle: { key: 1, mouse: 1, any: 1, separate: true },
    me: "zelkin-laptop",
  };
  // One 4 by 4 grey screen, as the host's screens reply: generation 0, then the picture pack.
  const screens = (): ArrayBuffer => {
    const pack = new DataView(new ArrayBuffer(4 + 4 + 8 + 4 * 4 * 4));
    pack.setUint32(4, 1, true);
    pack.setUint32(8, 4, true);
    pack.setUint32(12, 4, true);
    return pack.buffer;
  };
  let page: Page;
  let hostCalls: string[];
  let encodeJpeg: (picture: { width: number }) => Promise<Uint8Array | null>;
  let fake: FakeBackend;

  beforeEach(() => {
    (globalThis as { IDBKeyRange?: unknown }).IDBKeyRange ??= IDBKeyRange;
    resetLinkStateForTests();
    const doc = new DOMParser().parseFromString(withoutStyleSheet, "text/html");
    globalThis.document.body.innerHTML = doc.body.innerHTML;
    hostCalls = [];
    encodeJpeg = async (picture) => new Uint8Array([0xff, 0xd8, picture.width, 0xff, 0xd9]);
    // The backend goes on telling of the zelk in the test holds.
    fake = new FakeBackend().on("screen_link_report", () => {
      const z = zelkInState.running;
      return { claimed: true, zelk_in: z ? { id: z.id, ends_at: new Date(z.endsAt).toISOString() } : null };
    });
    page = buildPage({
      backend: fake.backend,
      host: {
        computer: async () => (hostCalls.push("computer"), reading),
        screensRaw: async () => (hostCalls.push("screens"), screens()),
        windowTop: async () => (hostCalls.push("window_top"), undefined),
        onTop: async () => (hostCalls.push("on_top"), null),
        permissions: async () => ({ screen: true, accessibility: true }),
        updateNow: async () => true,
      },
      storage: null,
      makeSurface: areaAverageSurface,
      snapshots: new SnapshotStore(new IDBFactory()),
      encodeJpeg: (picture) => encodeJpeg(picture),
      // The OCR engine runs in the web view only; here it reads no text.
      makeTextReader: async () => ({ read: async () => "" }),
      document: globalThis.document,
    });
    linkState.current = {
      id: "l1", code: "abcdef", secret: "s", createdAt: Date.now(), expiresInSeconds: 600, claimed: true,
      username: null, blocklist: ["chess", "steam", "tv episode"], warningSeconds: 5,
    };
    linkState.claimed = true;
    settingsState.loaded = true;
  });

  // A built page's jobs write to the console only on a failure, and none of these tests has one.
  let consoleError: MockInstance<typeof console.error>;
  beforeEach(() => void (consoleError = vi.spyOn(console, "error")));
  afterEach(async () => {
    // Jobs started without waiting (the address-bar read) end within a few turns.
    await new Promise((r) => setTimeout(r, 10));
    expect(consoleError).not.toHaveBeenCalled();
    consoleError.mockRestore();
  });
  afterEach(() => resetLinkStateForTests());

  it("reads the host through the real checks and reports what they found", async () => {
    page.jobs.periodicJob();
    await page.readings.readComputer();
    await page.readings.readScreens();
    expect(hostCalls).toEqual(expect.arrayContaining(["computer", "screens"]));
    const report = page.reporting.buildReport(linkState.current!);
    expect(report.status).toEqual({ state: "warning", reason: "chess, steam" });
    expect(report.args).toMatchObject({ p_screens: 1, p_keys: true });
    expect(report.args.p_open).toEqual([{ name: "chess", site: true }, { name: "steam", site: false }]);
    expect(globalThis.document.getElementById("bar-status")!.textContent).not.toBe("");
  });

  it("the diagnostics tell an address filled in from the OCR memory as read by OCR", async () => {
    expect(page.diagnostics()).toMatchObject({ reading: false, windows: [] });
    page.addressBar.memory.set("Chess - Play", { url: "chess.example/play", at: Date.now() });
    await page.readings.readComputer();
    expect(page.readings.computer.lastReading?.windows[0].url).toBe("chess.example/play");
    expect(page.diagnostics()).toMatchObject({
      reading: true,
      windows: [{ app: "chrome", title: "Chess - Play", url: "chess.example/play", source: "ocr", why: "" }],
    });
  });

  it("a started zelk in reaches the chain and the reading checks through the lifecycle list", async () => {
    await page.readings.readComputer();
    page.zelkIns.start("z1", Date.now() + 600_000);
    expect(zelkInState.running?.id).toBe("z1");
    expect(page.readings.warnings()).toEqual([]);
    expect(page.readings.countsRecord()).toEqual({ zelkInId: "z1", distractions: 0, reasons: [] });
    // The chain is re-read from the (empty) store, then reporting names the zelk in.
    await expect.poll(() => page.chain.chain()).toMatchObject({ zelkInId: "z1", linkId: "l1", count: 0 });
    expect(page.reporting.reportedZelkIn()).toBe("z1");
    page.zelkIns.end();
    expect(page.reporting.reportedZelkIn()).toBe("z1");
    expect(zelkInState.running).toBeNull();
  });

  it("the video site brings up the prompt, drawn in the page; cancelling ends the zelk in", async () => {
    fake.on("screen_link_cancel_zelk_in", () => ({ cancelled: true }));
    page.zelkIns.start("z1", Date.now() + 600_000);
    reading.windows.push({ app: "firefox", title: "Lecture - YouTube", url: "", front: false });
    try {
      await page.readings.readComputer();
    } finally {
      reading.windows.pop();
    }
    page.render();
    const shade = globalThis.document.getElementById("youtube")!;
    expect(shade.hidden).toBe(false);
    // The buttons are wired at start-up; their actions are the prompt's.
    await page.videoPrompt.cancelZelkIn();
    expect(globalThis.document.getElementById("youtube-note")!.textContent).toBe("Zelk in cancelled. Your phone shows it now.");
    expect(fake.callsOf("screen_link_cancel_zelk_in")).toEqual([{ p_id: "l1", p_secret: "s", p_zelk_in_id: "z1" }]);
    expect(zelkInState.running).toBeNull();
    expect(shade.hidden).toBe(false);
    expect(globalThis.document.getElementById("youtube-cancel")!.hidden).toBe(true);
    page.videoPrompt.acceptVideoPrompt();
    expect(shade.hidden).toBe(true);
  });

  it("readings that stop past the reshare time count once into the zelk in's counts, with no warning", async () => {
    linkState.current!.reshareSeconds = 0;
    page.zelkIns.start("z1", Date.now() + 600_000);
    await expect.poll(() => page.chain.chain()?.zelkInId).toBe("z1");
    // Nothing read yet: getting ready for 10 s, then a stop that counts at once with reshare 0.
    const now = Date.now();
    page.checksStopped.checksStoppedStep(now);
    page.checksStopped.checksStoppedStep(now + 1000);
    expect(page.checksStopped.checksStopped()).toEqual({ since: null, counted: false });
    page.checksStopped.checksStoppedStep(now + 10_000);
    expect(page.readings.countsRecord()).toEqual({ zelkInId: "z1", distractions: 1, reasons: ["screen checks stopped"] });
    expect(page.readings.counted()).toEqual([]);
    expect(page.checksStopped.checksStopped()).toMatchObject({ counted: true });
    const report = page.reporting.buildReport(linkState.current!);
    expect(report.args).toMatchObject({ p_distractions: 1, p_reasons: ["screen checks stopped"] });
  });

  it("during a zelk in, pictures around a warning are saved and announced in the report", async () => {
    page.zelkIns.start("z1", Date.now() + 600_000);
    await expect.poll(() => page.chain.chain()).toMatchObject({ zelkInId: "z1", count: 0 });
    await page.readings.readComputer();
    await page.readings.readScreens();
    await expect.poll(() => page.evidence.memory.kept.map((e) => [e.screen, e.saved])).toEqual([[0, false]]);
    page.jobs.periodicJob(); // the warning about chess marks the memory
    await page.evidence.saver.settled();
    expect(page.chain.chain()).toMatchObject({ zelkInId: "z1", count: 1 });
    const report = page.reporting.buildReport(linkState.current!);
    expect(report.args.p_snapshots).toBe(1);
    expect(report.args.p_fingerprint).toMatch(/^[0-9a-f]{64}$/);
  });

  it("a picture encoder that never answers holds back neither the screen readings nor the checks", async () => {
    encodeJpeg = () => new Promise(() => {});
    linkState.current!.reshareSeconds = 0;
    page.zelkIns.start("z1", Date.now() + 600_000);
    await expect.poll(() => page.chain.chain()?.zelkInId).toBe("z1");
    await page.readings.readComputer();
    const finished = (job: Promise<void>) =>
      Promise.race([job.then(() => true), new Promise<boolean>((r) => setTimeout(() => r(false), 100))]);
    expect(await finished(page.readings.readScreens())).toBe(true);
    expect(page.readings.screensBusy()).toBe(false);
    expect(await finished(page.readings.readScreens())).toBe(true);
    page.checksStopped.checksStoppedStep(Date.now());
    expect(page.checksStopped.checksStopped()).toEqual({ since: null, counted: false });
    expect(page.readings.countsRecord()).toMatchObject({ distractions: 0 });
  });

  it("the reading gate shutting forgets the readings", async () => {
    await page.readings.readComputer();
    expect(page.readings.readingHeld()).toBe(true);
    linkState.claimed = false;
    page.jobs.periodicJob();
    expect(page.readings.readingHeld()).toBe(false);
    expect(page.readings.openList()).toEqual([]);
  });
});
