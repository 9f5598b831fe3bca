import { afterEach, describe, expect, it, vi } from "vitest";
import { ComputerChecks, type ComputerEnv, LIVE_CHANGE_NAME } from "./computer";
import { COUNTS_KEY, type KeyValueStorage } from "./counts";
import type { CheckSettings, ComputerReading } from "../types";

const NAMES = ["chess", "cards", "news", "poker", "khan", "a1", "a2", "a3", "a4", "a5", "a6", "a7", "a8", "a9", "a10", "a11"];

class MemoryStorage implements KeyValueStorage {
  data = new Map<string, string>();
  getItem(key: string) {
    return this.data.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.data.set(key, value);
  }
}

function readingOf(names: string[]): ComputerReading {
  return {
    apps: ["chrome"],
    windows: names.map((n, i) => ({ app: "chrome", title: `Tab ${n}`, url: "", front: i === 0 })),
    idle: { key: 1, mouse: 1, any: 1, separate: true },
    me: "zelkin-laptop",
  };
}

// A page around the checks: a clock, a zelk in that can start, a chain that can be re-read.
function makeWorld(settings: CheckSettings = {}) {
  const world = {
    clock: 0,
    running: false,
    held: null as string | null,
    chainFor: null as string | null,
    study: [] as string[],
    live: false,
    settings: { blocklist: NAMES, ...settings } as CheckSettings | null,
    reading: readingOf([]) as unknown,
    reports: 0,
    storage: new MemoryStorage(),
  };
  const env: ComputerEnv = {
    now: () => world.clock,
    computer: async () => world.reading,
    storage: world.storage,
    zelkInRunning: () => world.running,
    heldZelkInId: () => world.held,
    studySites: () => world.study,
    chainBelongsTo: (id) => world.chainFor === id,
    settings: () => world.settings,
    requestReport: () => {
      world.reports += 1;
    },
    liveFlag: () => world.live,
  };
  const checks = new ComputerChecks(env);
  const startZelkIn = (id: string, chainReady = true) => {
    world.held = id;
    world.running = true;
    world.chainFor = chainReady ? id : null;
    checks.zelkInStarted(id);
  };
  return { world, checks, startZelkIn };
}

interface Step {
  t: number;
  see: string[];
  before?: (w: ReturnType<typeof makeWorld>) => void;
  warnings?: string[];
  counted?: string[];
  distractions?: number;
  reasons?: string[];
  used?: number;
}

async function play(w: ReturnType<typeof makeWorld>, steps: Step[]) {
  for (const [i, step] of steps.entries()) {
    step.before?.(w);
    w.world.clock = step.t;
    w.world.reading = readingOf(step.see);
    await w.checks.readComputer();
    const at = `step ${i} (t=${step.t})`;
    if (step.warnings) expect(w.checks.tracker.warnings().map((x) => x.key), at).toEqual(step.warnings);
    if (step.counted) expect(w.checks.tracker.counted().map((x) => x.key), at).toEqual(step.counted);
    if (step.distractions !== undefined) expect(w.checks.counts?.distractions ?? 0, at).toBe(step.distractions);
    if (step.reasons) expect(w.checks.counts?.reasons, at).toEqual(step.reasons);
    if (step.used !== undefined) expect(w.checks.tracker.used, at).toBe(step.used);
  }
}

describe("warnings and counting over a run of readings", () => {
  it("a name gone within 2 seconds leaves no trace and uses no allowance", async () => {
    const w = makeWorld();
    w.startZelkIn("z1");
    await play(w, [
      { t: 0, see: ["chess"], warnings: ["chess"], used: 0 },
      { t: 1000, see: [], warnings: [], counted: [], used: 0, distractions: 0 },
      { t: 2000, see: ["cards"], warnings: ["cards"] },
    ]);
  });

  it("default allowance: two warnings closed after 3 s, then a new name counts at once", async () => {
    const w = makeWorld();
    w.startZelkIn("z1");
    await play(w, [
      { t: 0, see: ["chess"], warnings: ["chess"] },
      { t: 3000, see: [], warnings: [], used: 1 },
      { t: 4000, see: ["cards"], warnings: ["cards"] },
      { t: 7000, see: [], warnings: [], used: 2, distractions: 0 },
      { t: 8000, see: ["news"], warnings: [], counted: ["news"], distractions: 1, reasons: ["news"] },
      { t: 9000, see: ["news"], counted: ["news"], distractions: 1 },
    ]);
  });

  it("allowance 0 warns until the chain is re-read, then counts new names at once", async () => {
    const w = makeWorld({ warningAllowance: 0 });
    w.startZelkIn("z1", false);
    await play(w, [
      { t: 0, see: ["chess"], warnings: ["chess"], distractions: 0 },
      { t: 1000, see: ["chess", "cards"], before: (x) => (x.world.chainFor = "z1"), warnings: ["chess"], counted: ["cards"], distractions: 1 },
      { t: 5000, see: ["chess", "cards"], warnings: [], counted: ["chess", "cards"], distractions: 2, reasons: ["cards", "chess"] },
    ]);
  });

  it("a counted name that stays counts once, and again after it goes and comes back", async () => {
    const w = makeWorld();
    w.startZelkIn("z1");
    await play(w, [
      { t: 0, see: ["chess"], warnings: ["chess"] },
      { t: 4999, see: ["chess"], warnings: ["chess"], distractions: 0 },
      { t: 5999, see: ["chess"], warnings: [], counted: ["chess"], distractions: 1 },
      { t: 7000, see: ["chess"], counted: ["chess"], distractions: 1 },
      { t: 8000, see: [], counted: [], warnings: [], distractions: 1, used: 0 },
      { t: 9000, see: ["chess"], warnings: ["chess"] },
      { t: 14000, see: ["chess"], counted: ["chess"], distractions: 2, reasons: ["chess"] },
    ]);
  });

  it("a new zelk in starts with its full allowance, reset at its first check", async () => {
    const w = makeWorld();
    w.startZelkIn("z1");
    await play(w, [
      { t: 0, see: ["chess"], warnings: ["chess"] },
      { t: 3000, see: [], used: 1 },
      { t: 4000, see: ["cards"], warnings: ["cards"] },
      { t: 7000, see: [], used: 2 },
      { t: 8000, see: ["news"], counted: ["news"], distractions: 1 },
      { t: 9000, see: [], before: (x) => x.startZelkIn("z2"), used: 2 },
      // The first check of z2 finds the allowance its own: the name warns instead of counting.
      { t: 10000, see: ["poker"], warnings: ["poker"], counted: [], used: 0, distractions: 0 },
    ]);
  });

  it("with the allowance used up, a counted name that comes back counts at once", async () => {
    const w = makeWorld({ warningAllowance: 0 });
    w.startZelkIn("z1");
    await play(w, [
      { t: 0, see: ["chess"], counted: ["chess"], distractions: 1 },
      { t: 1000, see: [], counted: [] },
      { t: 2000, see: ["chess"], counted: ["chess"], warnings: [], distractions: 2 },
    ]);
  });

  it("before a zelk in warnings restart each period and never count; the start clears them", async () => {
    const w = makeWorld();
    await play(w, [
      { t: 0, see: ["chess"], warnings: ["chess"] },
      { t: 5000, see: ["chess"], warnings: ["chess"], counted: [] },
      { t: 9000, see: ["chess"], warnings: ["chess"] },
      { t: 10000, see: ["chess"], warnings: ["chess"], counted: [], used: 0 },
      { t: 10500, see: ["chess"], before: (x) => x.startZelkIn("z1"), warnings: ["chess"] },
      { t: 15000, see: ["chess"], warnings: ["chess"], distractions: 0 },
      { t: 15500, see: ["chess"], counted: ["chess"], distractions: 1 },
    ]);
    expect(w.checks.tracker.list()[0].since).toBe(10500);
  });

  it("the warning restarts from the evaluation that found it due", async () => {
    const w = makeWorld();
    await play(w, [
      { t: 0, see: ["chess"] },
      { t: 6000, see: ["chess"] },
    ]);
    expect(w.checks.tracker.list()).toEqual([{ key: "chess", phase: "warning", since: 6000 }]);
  });

  it("the eleventh distinct reason adds to distractions but not to reasons", async () => {
    const w = makeWorld({ warningAllowance: 0 });
    w.startZelkIn("z1");
    const eleven = NAMES.slice(5);
    await play(w, [{ t: 0, see: eleven, counted: eleven, distractions: 11, reasons: eleven.slice(0, 10) }]);
  });

  it("a study-listed name is neither warned nor counted but stays in the open list", async () => {
    const w = makeWorld({ warningAllowance: 0 });
    w.startZelkIn("z1");
    w.world.study = ["khan"];
    await play(w, [{ t: 0, see: ["khan", "chess"], warnings: [], counted: ["chess"], distractions: 1 }]);
    expect(w.checks.openList).toEqual([
      { name: "chess", site: true },
      { name: "khan", site: true },
    ]);
  });

  it("study sites apply only while a zelk in runs", async () => {
    const w = makeWorld();
    w.world.study = ["khan"];
    await play(w, [{ t: 0, see: ["khan"], warnings: ["khan"] }]);
  });

  it("the live change name warns, counts once due, and never enters the open list", async () => {
    const w = makeWorld();
    w.startZelkIn("z1");
    w.world.live = true;
    await play(w, [
      { t: 0, see: [], warnings: [LIVE_CHANGE_NAME] },
      { t: 5000, see: [], counted: [LIVE_CHANGE_NAME], distractions: 1, reasons: [LIVE_CHANGE_NAME] },
      { t: 6000, see: [], before: (x) => (x.world.live = false), counted: [] },
    ]);
    expect(w.checks.openList).toEqual([]);
  });

  it("several names of one reading warn in found order (the list's order)", async () => {
    const w = makeWorld();
    w.startZelkIn("z1");
    await play(w, [{ t: 0, see: ["poker", "chess", "cards"], warnings: ["chess", "cards", "poker"] }]);
  });
});

describe("report requests", () => {
  it("asks once per evaluation that brings a new warning or a count, after the step is through", async () => {
    const w = makeWorld();
    w.startZelkIn("z1");
    const seen: string[][] = [];
    w.checks["env"].requestReport = () => {
      w.world.reports += 1;
      seen.push(w.checks.tracker.list().map((i) => `${i.key}:${i.phase}`));
    };
    await play(w, [{ t: 0, see: ["chess"] }]);
    expect(w.world.reports).toBe(1);
    await play(w, [{ t: 1000, see: ["chess"] }]);
    expect(w.world.reports).toBe(1);
    await play(w, [{ t: 5000, see: ["cards"] }]);
    await play(w, [{ t: 10_000, see: ["cards"] }]);
    await play(w, [{ t: 11_000, see: ["poker"] }]);
    expect(w.world.reports).toBe(4);
    // the counted cards is already gone when the report about the new poker warning is asked for
    expect(seen).toEqual([["chess:warning"], ["cards:warning"], ["cards:counted"], ["poker:warning"]]);
  });

  it("a count from outside the evaluation asks at once", () => {
    const w = makeWorld();
    w.startZelkIn("z1");
    w.checks.countDistraction("screen checks stopped");
    expect(w.world.reports).toBe(1);
  });
});

describe("counts record", () => {
  it("continues a stored record of the same zelk in, replaces one of another", () => {
    const w = makeWorld();
    w.world.storage.setItem(COUNTS_KEY, JSON.stringify({ zelkInId: "z1", distractions: 4, reasons: ["chess"] }));
    w.startZelkIn("z1");
    expect(w.checks.counts).toEqual({ zelkInId: "z1", distractions: 4, reasons: ["chess"] });
    w.startZelkIn("z2");
    expect(w.checks.counts).toEqual({ zelkInId: "z2", distractions: 0, reasons: [] });
    // the new record reaches storage only with its first count
    expect(JSON.parse(w.world.storage.getItem(COUNTS_KEY)!).zelkInId).toBe("z1");
    w.checks.countDistraction("screen checks stopped");
    expect(JSON.parse(w.world.storage.getItem(COUNTS_KEY)!)).toEqual({
      zelkInId: "z2",
      distractions: 1,
      reasons: ["screen checks stopped"],
    });
  });

  it.each([["not json"], ["null"], ['{"zelkInId":"z1","distractions":"4","reasons":[]}'], ['{"zelkInId":"z1","distractions":1,"reasons":[3]}']])(
    "a stored value %j counts as no record",
    (stored) => {
      const w = makeWorld();
      w.world.storage.setItem(COUNTS_KEY, stored);
      w.startZelkIn("z1");
      expect(w.checks.counts).toEqual({ zelkInId: "z1", distractions: 0, reasons: [] });
    },
  );

  it("counts nothing without a record of the held zelk in", () => {
    const w = makeWorld();
    w.checks.countDistraction("chess");
    expect(w.checks.counts).toBeNull();
    w.startZelkIn("z1");
    w.world.held = "z2";
    w.checks.countDistraction("chess");
    expect(w.checks.counts?.distractions).toBe(0);
    expect(w.world.reports).toBe(0);
  });

  it("goes on in memory when storage fails", () => {
    const w = makeWorld();
    const broken: KeyValueStorage = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("quota");
      },
    };
    const checks = new ComputerChecks({ ...w.checks["env"], storage: broken });
    w.world.held = "z1";
    checks.zelkInStarted("z1");
    checks.countDistraction("chess");
    checks.countDistraction("chess");
    expect(checks.counts).toEqual({ zelkInId: "z1", distractions: 2, reasons: ["chess"] });
  });

  it("the record outlives the end of its zelk in", async () => {
    const w = makeWorld({ warningAllowance: 0 });
    w.startZelkIn("z1");
    await play(w, [{ t: 0, see: ["chess"], distractions: 1 }]);
    w.world.running = false;
    w.checks.zelkInEnded();
    expect(w.checks.tracker.list()).toEqual([]);
    expect(w.checks.counts?.distractions).toBe(1);
  });
});

describe("the computer-reading job", () => {
  afterEach(() => vi.restoreAllMocks());

  it("keeps the previous reading when a reading fails, and says so once", async () => {
    const w = makeWorld();
    w.world.clock = 1000;
    await w.checks.readComputer();
    const held = w.checks.lastReading;
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    w.world.clock = 2000;
    w.world.reading = "not a reading";
    await w.checks.readComputer();
    expect(log).toHaveBeenCalledWith("Reading the computer failed", expect.any(Error));
    expect(w.checks.lastReading).toBe(held);
    expect(w.checks.lastReadingAt).toBe(1000);
    expect(w.checks.inProgress).toBe(false);
  });

  it("is single-flight", async () => {
    const w = makeWorld();
    let release!: (v: unknown) => void;
    let calls = 0;
    const checks = new ComputerChecks({
      ...w.checks["env"],
      computer: () => {
        calls += 1;
        return new Promise((r) => (release = r));
      },
    });
    const first = checks.readComputer();
    await checks.readComputer();
    expect(calls).toBe(1);
    expect(checks.inProgress).toBe(true);
    release(readingOf([]));
    await first;
    expect(checks.inProgress).toBe(false);
  });

  it("does not evaluate until settings are loaded", async () => {
    const w = makeWorld();
    w.world.settings = null;
    w.world.reading = readingOf(["chess"]);
    await w.checks.readComputer();
    expect(w.checks.lastReading).not.toBeNull();
    expect(w.checks.tracker.list()).toEqual([]);
  });

  it("fills empty addresses from the address memory, offers the reading as the host gave it, and calls the later checks in order", async () => {
    const w = makeWorld({ blocklist: [], sites: ["chess.example"] });
    const calls: string[] = [];
    w.checks.hooks = {
      rememberedAddress: (title) => (title === "Tab x" ? "https://chess.example/" : undefined),
      addressReadBusy: () => false,
      offerToAddressReader: (r, t) => calls.push(`offer "${r.windows[0].url}" ${t}`),
      evaluateActivity: (t) => calls.push(`activity ${t}`),
      checkVideoPrompt: (text) => calls.push(`video ${text}`),
    };
    w.world.clock = 7;
    w.world.reading = readingOf(["x"]);
    await w.checks.readComputer();
    expect(calls).toEqual([
      'offer "" 7',
      "activity 7",
      "video Tab x | https://chess.example/ | chrome",
    ]);
    expect(w.checks.tracker.warnings().map((i) => i.key)).toEqual(["chess.example"]);
  });

  it("does not offer the reading while an address read is under way", async () => {
    const w = makeWorld();
    const offer = vi.fn();
    w.checks.hooks = { addressReadBusy: () => true, offerToAddressReader: offer };
    await w.checks.readComputer();
    expect(offer).not.toHaveBeenCalled();
  });

  it("dropReading forgets the reading, the open list and the tracker", async () => {
    const w = makeWorld();
    await play(w, [{ t: 0, see: ["chess"], warnings: ["chess"] }]);
    w.checks.dropReading();
    expect(w.checks.lastReading).toBeNull();
    expect(w.checks.openList).toEqual([]);
    expect(w.checks.tracker.list()).toEqual([]);
  });
});
