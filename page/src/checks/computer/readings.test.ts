// The reading checks as reporting sees them.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { pageStorage } from "../../host/storage";
import type { ZelkInPart } from "../../link/parts";
import { linkState, resetLinkStateForTests, settingsState, zelkInState } from "../../link/state";
import { testPage, type TestPage } from "../../link/test-page";
import { invoke } from "../../host";
import { ReadingChecks, screenPictures } from "./readings";
import { canvasSurface } from "../screens/surface";
import type { ComputerReading, ScreenPicture } from "../types";
import { screenReply } from "../fixtures/screen-reply";

const reading = (title: string): ComputerReading => ({
  apps: ["chrome"],
  windows: [{ app: "chrome", title, url: "", front: true }],
  idle: { key: 1, mouse: 1, any: 1, separate: true },
  me: "zelkin-laptop",
});

const grey = (level: number): ScreenPicture => ({
  width: 192,
  height: 108,
  data: new Uint8ClampedArray(192 * 108 * 4).fill(level),
});

describe("reading checks as reporting reads them", () => {
  let host: { computer: unknown; screens: ScreenPicture[] };
  let reports = 0;
  let page: TestPage;

  // The reading checks over the stubbed host, in a page whose lifecycle list holds `before`
  // and then the checks.
  function readingChecks(before: ZelkInPart[] = []): ReadingChecks {
    const checks = new ReadingChecks({
      host: {
        computer: () => invoke("computer"),
        screens: (since) => invoke("screens", { since }) as Promise<ArrayBuffer>,
      },
      readScreens: (bytes) => ({ generation: 0, pictures: bytes as unknown as ScreenPicture[] }),
      makeSurface: canvasSurface,
      storage: pageStorage(),
      chain: { chain: () => null },
      requestReport: () => page.reporting.requestReport(),
    });
    page = testPage({ readings: checks, lifecycle: [...before, checks] });
    page.reporting.turnForTests = async () => {
      reports += 1;
    };
    return checks;
  }

  beforeEach(() => {
    resetLinkStateForTests();
    host = { computer: reading("Chess"), screens: [grey(0)] };
    vi.stubGlobal("window", {
      __zelkinInvoke: async (name: string) => (name === "computer" ? host.computer : host.screens),
    });
    reports = 0;
    linkState.current = {
      id: "l1", code: "c", secret: "s", createdAt: 0, expiresInSeconds: 600, claimed: true, username: null,
      blocklist: ["chess", "tv episode"], warningSeconds: 5, warningAllowance: 2,
    };
    linkState.claimed = true;
    settingsState.loaded = true;
  });

  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it("a found name becomes the status warning, then a counted distraction", async () => {
    const c = readingChecks();
    const checks = c;
    page.zelkIns.start("z1", Date.now() + 3_600_000);
    await checks.readComputer();
    await checks.readScreens();
    expect(checks.readingHeld()).toBe(true);
    expect(checks.screenCount()).toBe(1);
    expect(checks.keysSeparate()).toBe(true);
    expect(checks.openList()).toEqual([{ name: "chess", site: true }]);
    expect(page.reporting.computeStatus()).toEqual({ state: "warning", reason: "chess" });
    expect(reports).toBeGreaterThan(0);

    // Fast-forward the warning past its due time.
    const item = c.computer.tracker.items.get("chess")!;
    c.computer.tracker.items.set("chess", { ...item, since: item.since - 6000 });
    await checks.readComputer();
    expect(page.reporting.computeStatus()).toEqual({ state: "distraction", reason: "chess" });
    expect(checks.countsRecord()).toEqual({ zelkInId: "z1", distractions: 1, reasons: ["chess"] });

    page.zelkIns.end();
    expect(checks.counted()).toEqual([]);
    expect(checks.countsRecord()?.distractions).toBe(1);
  });

  it("does not evaluate before settings are loaded", async () => {
    settingsState.loaded = false;
    const checks = readingChecks();
    await checks.readComputer();
    expect(checks.readingHeld()).toBe(true);
    expect(checks.warnings()).toEqual([]);
  });

  it("every part of the lifecycle list gets each call, in the list's order", async () => {
    const calls: string[] = [];
    const checks = readingChecks([{
      zelkInStarted: (id) => void calls.push(`start ${id}`),
      zelkInEnded: () => void calls.push("end"),
      readingGateShut: () => void calls.push("drop"),
    }]);
    await checks.readComputer();
    expect(checks.warnings().map((i) => i.key)).toEqual(["chess"]);
    page.zelkIns.readingGateShut();
    expect(checks.readingHeld()).toBe(false);
    expect(checks.warnings()).toEqual([]);
    page.zelkIns.start("z2", Date.now() + 60_000);
    page.zelkIns.end();
    expect(calls).toEqual(["drop", "start z2", "end"]);
    expect(zelkInState.running).toBeNull();
  });

  it("study sites of the running zelk in show in front", async () => {
    const checks = readingChecks();
    host.computer = reading("Calculus - Khan");
    await checks.readComputer();
    expect(checks.frontShowsStudy(["khan"], [])).toBe(true);
    expect(checks.frontShowsStudy([], [])).toBe(false);
  });
});

describe("screenPictures", () => {
  const tiny = (width: number, fill: number): ScreenPicture => ({
    width,
    height: 1,
    data: new Uint8Array(width * 4).fill(fill),
  });
  const same = (p: ScreenPicture) => ({ width: p.width, height: p.height, unchanged: true as const });

  it("reads the pictures of a screens reply in order, with the reply's generation", () => {
    const { generation, pictures } = screenPictures(screenReply(7, [tiny(2, 1), tiny(1, 255)]), null);
    expect(generation).toBe(7);
    expect(pictures.map((p) => [p.width, p.height, Array.from(p.data)])).toEqual([
      [2, 1, [1, 1, 1, 1, 1, 1, 1, 1]],
      [1, 1, [255, 255, 255, 255]],
    ]);
  });

  it("a screen sent as unchanged is the held picture of its position, the same object", () => {
    const held = [tiny(2, 1), tiny(3, 2)];
    const { generation, pictures } = screenPictures(screenReply(8, [same(held[0]), tiny(3, 9)]), held);
    expect(generation).toBe(8);
    expect(pictures[0]).toBe(held[0]);
    expect(Array.from(pictures[1].data)).toEqual(new Array(12).fill(9));
  });

  it.each([
    { name: "no held list", held: null, entries: [same(tiny(2, 1))], kept: 0 },
    { name: "fewer held pictures than positions", held: [tiny(2, 1)], entries: [same(tiny(2, 1)), same(tiny(2, 1))], kept: 1 },
    { name: "another width", held: [tiny(2, 1)], entries: [same(tiny(3, 1))], kept: 0 },
    { name: "another height", held: [tiny(2, 1)], entries: [{ width: 2, height: 2, unchanged: true as const }], kept: 0 },
    { name: "a zero width", held: [tiny(2, 1)], entries: [tiny(1, 5), { width: 0, height: 1, unchanged: true as const }], kept: 1 },
  ])("an unchanged screen the page does not hold ends the list and drops the name: $name", ({ held, entries, kept }) => {
    const { generation, pictures } = screenPictures(screenReply(9, entries), held);
    expect(pictures).toHaveLength(kept);
    expect(generation).toBe(0);
  });

  it("an empty reply gives no picture; one too short for its generation and count fails", () => {
    expect(screenPictures(screenReply(3, []), null)).toEqual({ generation: 3, pictures: [] });
    expect(() => screenPictures(new ArrayBuffer(4), null)).toThrow();
  });
});
