import { afterEach, describe, expect, it, vi } from "vitest";
import {
  COMPARED_PIXELS,
  ChangeMeter,
  type ChangeFacts,
  type SurfaceFactory,
  THUMB_HEIGHT,
  THUMB_WIDTH,
  freshChangeState,
  greyInto,
  idleAgo,
  stepChange,
} from "./change";
import { ScreenChecks, type ScreenEnv } from "./screens";
import { areaAverageSurface } from "./surface";
import type { CheckSettings, ComputerReading, ScreenPicture } from "../types";

// An opaque grey picture; `set` paints single pixels with other grey levels.
function picture(width: number, height: number, level = 100, set: [number, number, number][] = []): ScreenPicture {
  const data = new Uint8ClampedArray(width * height * 4);
  for (let i = 0; i < data.length; i += 4) data.set([level, level, level, 255], i);
  for (const [x, y, v] of set) data.set([v, v, v, 255], (y * width + x) * 4);
  return { width, height, data };
}
// At thumbnail size the area-average surface copies the picture unchanged.
const thumb = (level = 100, set: [number, number, number][] = []) => picture(THUMB_WIDTH, THUMB_HEIGHT, level, set);

function measurePair(a: ScreenPicture, b: ScreenPicture) {
  const meter = new ChangeMeter(areaAverageSurface);
  expect(meter.measure(a)).toBeNull();
  return meter.measure(b);
}

describe("grey values", () => {
  it.each([
    [[255, 255, 255, 255], 255],
    [[0, 0, 0, 0], 0],
    [[255, 0, 0, 255], 76],
    [[0, 255, 0, 255], 149],
    [[0, 0, 255, 255], 28],
    [[10, 20, 30, 7], 18],
  ])("RGBA %j → %d", (rgba, grey) => {
    expect(greyInto(rgba, new Uint8Array(1))[0]).toBe(grey);
  });
});

describe("ChangeMeter.measure", () => {
  it("the first look gives no result", () => {
    expect(new ChangeMeter(areaAverageSurface).measure(thumb())).toBeNull();
  });

  it.each([
    ["two changed pixels are no change", [[0, 50, 200], [5, 50, 200]], false, 2],
    ["three changed pixels are change", [[0, 50, 200], [5, 50, 200], [191, 60, 0]], true, 3],
    ["first compared row counts", [[0, 4, 200], [1, 4, 200], [2, 4, 200]], true, 3],
    ["last compared row counts", [[0, 100, 200], [1, 100, 200], [2, 100, 200]], true, 3],
    ["top four rows are left out", [[0, 0, 200], [1, 1, 200], [2, 2, 200], [3, 3, 200]], false, 0],
    ["bottom seven rows are left out", [[0, 101, 200], [1, 104, 200], [2, 107, 200], [3, 105, 0]], false, 0],
    ["a difference of exactly 24 does not count", [[0, 50, 124], [1, 50, 76], [2, 50, 124]], false, 0],
    ["a difference of 25 counts", [[0, 50, 125], [1, 50, 75], [2, 50, 125]], true, 3],
  ] as const)("%s", (_label, pixels, changed, count) => {
    const r = measurePair(thumb(100), thumb(100, pixels.map((p) => [...p] as [number, number, number])));
    expect(r).toEqual({ changed, changedShare: count / COMPARED_PIXELS });
  });

  it("compares with the previous look, not the first", () => {
    const meter = new ChangeMeter(areaAverageSurface);
    meter.measure(thumb(0));
    meter.measure(thumb(200));
    expect(meter.measure(thumb(200))).toEqual({ changed: false, changedShare: 0 });
    expect(meter.measure(thumb(0))).toEqual({ changed: true, changedShare: 1 });
  });

  it("stretches a 640×360 picture: a changed half gives about half the share", () => {
    const half: [number, number, number][] = [];
    for (let y = 0; y < 360; y += 1) for (let x = 0; x < 320; x += 1) half.push([x, y, 250]);
    const r = measurePair(picture(640, 360, 10), picture(640, 360, 10, half));
    expect(r?.changed).toBe(true);
    expect(r?.changedShare).toBeCloseTo(0.5, 2);
  });

  it("gives no result without a surface, and tries again at the next call", () => {
    let offers = 0;
    const meter = new ChangeMeter((w, h) => (++offers === 1 ? null : areaAverageSurface(w, h)));
    expect(meter.measure(thumb())).toBeNull();
    expect(meter.measure(thumb())).toBeNull();
    expect(meter.measure(thumb(0))?.changed).toBe(true);
    expect(offers).toBe(2);
  });

  it("makes its surface once, at the thumbnail size", () => {
    const sizes: string[] = [];
    const meter = new ChangeMeter((w, h) => {
      sizes.push(`${w}x${h}`);
      return areaAverageSurface(w, h);
    });
    for (let i = 0; i < 3; i += 1) meter.measure(thumb(i * 50));
    expect(sizes).toEqual(["192x108"]);
  });

  it("an empty picture gives no result and keeps the last thumbnail", () => {
    const meter = new ChangeMeter(areaAverageSurface);
    meter.measure(thumb(0));
    expect(meter.measure(picture(0, 0))).toBeNull();
    expect(meter.measure(thumb(200))?.changed).toBe(true);
  });
});

describe("idleAgo", () => {
  it.each([
    [{ key: 3, mouse: 1.5, any: 2, separate: true }, 1.5, 3],
    [{ key: null, mouse: null, any: 4, separate: false }, 4, null],
    [{ key: 2, mouse: 9, any: 7, separate: false }, 2, null],
    [{ key: null, mouse: 5, any: null, separate: true }, 5, null],
    [{ key: null, mouse: null, any: null, separate: true }, null, null],
    [{ key: 0, mouse: 3, any: 3, separate: true }, 0, 0],
  ])("%j → any %s, key %s", (idle, anyAgo, keyAgo) => {
    expect(idleAgo(idle)).toEqual({ anyAgo, keyAgo });
  });
});

describe("the change mode over a run of readings", () => {
  const base: Omit<ChangeFacts, "now"> = {
    biggestShare: 0.2,
    mode: "shadow",
    windowMs: 10_000,
    threshold: 0.1,
    zelkInRunning: true,
    anyAgo: 1000,
    frontIsVideoSite: false,
  };

  // Readings once a second from 0 to `until`; `at` changes the facts of single readings.
  function run(until: number, over: Partial<ChangeFacts> = {}, at: Record<number, Partial<ChangeFacts>> = {}) {
    const state = freshChangeState();
    const trace: { now: number; shadow: number; live: boolean; since: number | null }[] = [];
    for (let now = 0; now <= until; now += 1000) {
      stepChange(state, { ...base, ...over, ...at[now], now });
      trace.push({ now, shadow: state.shadowCount, live: state.liveFlag, since: state.changeStreakSince });
    }
    return { state, trace, when: (now: number) => trace.find((s) => s.now === now)! };
  }

  it("shadow: counts at the first reading 10 s after the run began, then a new run starts", () => {
    const r = run(21_000);
    expect(r.when(9000)).toEqual({ now: 9000, shadow: 0, live: false, since: 0 });
    expect(r.when(10_000)).toEqual({ now: 10_000, shadow: 1, live: false, since: null });
    expect(r.when(11_000).since).toBe(11_000);
    expect(r.when(20_000).shadow).toBe(1);
    expect(r.when(21_000).shadow).toBe(2);
    expect(r.trace.every((s) => !s.live)).toBe(true);
  });

  it("live: the flag is set once the window passed and stays while the run lasts", () => {
    const r = run(15_000, { mode: "live" });
    expect(r.when(9000).live).toBe(false);
    expect(r.when(10_000).live).toBe(true);
    expect(r.when(15_000)).toEqual({ now: 15_000, shadow: 0, live: true, since: 0 });
  });

  it("live: input within the window clears the flag and breaks the run", () => {
    const r = run(14_000, { mode: "live" }, { 12_000: { anyAgo: 9.999 } });
    expect(r.when(11_000).live).toBe(true);
    expect(r.when(12_000)).toEqual({ now: 12_000, shadow: 0, live: false, since: null });
    expect(r.when(13_000).since).toBe(13_000);
  });

  it("input exactly one window ago does not break the run", () => {
    expect(run(10_000, {}, { 5000: { anyAgo: 10 } }).state.shadowCount).toBe(1);
  });

  it("off: no run ever starts", () => {
    const r = run(30_000, { mode: "off" });
    expect(r.trace.every((s) => s.since === null && !s.live && s.shadow === 0)).toBe(true);
  });

  it.each([
    ["a reading below the threshold", { biggestShare: 0.0999 }],
    ["no zelk in running", { zelkInRunning: false }],
    ["input within the window", { anyAgo: 3 }],
    ["video site in front", { frontIsVideoSite: true }],
  ])("%s breaks the run", (_label, facts) => {
    const r = run(12_000, {}, { 5000: facts });
    expect(r.when(5000).since).toBeNull();
    expect(r.when(12_000)).toEqual({ now: 12_000, shadow: 0, live: false, since: 6000 });
  });

  it("a share equal to the threshold keeps the run; unknown idle times do not break it", () => {
    expect(run(10_000, { biggestShare: 0.1, anyAgo: null }).state.shadowCount).toBe(1);
  });
});

describe("the screen-reading job", () => {
  afterEach(() => vi.restoreAllMocks());

  const idleReading = (anyAgo: number | null, frontUrl = ""): ComputerReading => ({
    apps: [],
    windows: [{ app: "chrome", title: "t", url: frontUrl, front: true }],
    idle: { key: null, mouse: null, any: anyAgo, separate: false },
    me: "zelkin-laptop",
  });

  function makeJob(settings: CheckSettings | null = {}, makeSurface: SurfaceFactory = areaAverageSurface) {
    const world = {
      clock: 0,
      packs: [] as (ScreenPicture[] | Error)[],
      running: true,
      reading: idleReading(600) as ComputerReading | null,
      settings,
    };
    const env: ScreenEnv = {
      now: () => world.clock,
      screens: async () => {
        const next = world.packs.shift() ?? [];
        if (next instanceof Error) throw next;
        return next as unknown as ArrayBuffer;
      },
      readScreens: (bytes) => ({ generation: 0, pictures: bytes as unknown as ScreenPicture[] }),
      makeSurface,
      zelkInRunning: () => world.running,
      lastReading: () => world.reading,
      linkSettings: () => world.settings,
    };
    return { world, job: new ScreenChecks(env) };
  }

  async function look(j: ReturnType<typeof makeJob>, at: number, screens: ScreenPicture[] | Error) {
    j.world.clock = at;
    j.world.packs.push(screens);
    await j.job.readScreens();
  }

  it("sets the last change time when any screen changes; the bigger share decides", async () => {
    const j = makeJob({ changeMode: "live", changeSeconds: 3, changeShare: 0.5 });
    await look(j, 1000, [thumb(0), thumb(0)]);
    expect(j.job.lastChangeAt).toBe(0);
    await look(j, 2000, [thumb(0), thumb(200)]);
    expect(j.job.lastChangeAt).toBe(2000);
    expect(j.job.change.changeStreakSince).toBe(2000);
    await look(j, 3000, [thumb(200), thumb(0)]);
    await look(j, 4000, [thumb(0), thumb(200)]);
    await look(j, 5000, [thumb(200), thumb(200)]);
    expect(j.job.liveFlag).toBe(true);
    expect(j.job.lastChangeAt).toBe(5000);
    await look(j, 6000, [thumb(200), thumb(200)]);
    expect(j.job.liveFlag).toBe(false);
    expect(j.job.lastChangeAt).toBe(5000);
    expect(j.job.screenList).toHaveLength(2);
    expect(j.job.screenListAt).toBe(6000);
  });

  it("an empty pack gives an empty list and breaks the run", async () => {
    const j = makeJob();
    await look(j, 0, [thumb(0)]);
    await look(j, 1000, [thumb(200)]);
    expect(j.job.change.changeStreakSince).toBe(1000);
    await look(j, 2000, []);
    expect(j.job.screenList).toEqual([]);
    expect(j.job.change.changeStreakSince).toBeNull();
  });

  it("the video site in front and recent input break the run; no reading held does not", async () => {
    const j = makeJob();
    await look(j, 0, [thumb(0)]);
    j.world.reading = idleReading(600, "https://www.youtube.com/watch?v=x");
    await look(j, 1000, [thumb(200)]);
    expect(j.job.change.changeStreakSince).toBeNull();
    j.world.reading = idleReading(2);
    await look(j, 2000, [thumb(0)]);
    expect(j.job.change.changeStreakSince).toBeNull();
    j.world.reading = null;
    await look(j, 3000, [thumb(200)]);
    expect(j.job.change.changeStreakSince).toBe(3000);
  });

  it("keeps the previous list when a look fails, and says so", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const j = makeJob();
    await look(j, 1000, [thumb(0)]);
    await look(j, 2000, new Error("capture"));
    expect(log).toHaveBeenCalledWith("Looking at the screen failed", expect.any(Error));
    expect(j.job.screenListAt).toBe(1000);
    expect(j.job.screenList).toHaveLength(1);
    expect(j.job.inProgress).toBe(false);
  });

  it("meters stay bound to positions when screens come and go", async () => {
    const j = makeJob();
    await look(j, 1000, [thumb(0), thumb(200)]);
    await look(j, 2000, [thumb(200)]);
    expect(j.job.lastChangeAt).toBe(2000);
    expect(j.job.meters).toHaveLength(2);
    await look(j, 3000, [thumb(200), thumb(200)]);
    // position 1 compares with its look at 1000
    expect(j.job.lastChangeAt).toBe(2000);
  });

  it("is single-flight and hands the list to the snapshot step", async () => {
    const j = makeJob();
    const taken: [number, number][] = [];
    j.job.hooks.takeSnapshots = async (list, t) => {
      taken.push([list.length, t]);
    };
    j.world.clock = 5;
    j.world.packs.push([thumb(), thumb()]);
    const first = j.job.readScreens();
    await j.job.readScreens();
    await first;
    expect(taken).toEqual([[2, 5]]);
  });

  it("a screen whose picture cannot be drawn gives no result; the other screens and the snapshots go on", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    // The first screen's surface fails for pictures of another size than the thumbnail.
    let made = 0;
    const j = makeJob({}, (w, h) => {
      const surface = areaAverageSurface(w, h);
      if (++made !== 1) return surface;
      return {
        draw: (p: ScreenPicture) => {
          if (p.width !== THUMB_WIDTH) throw new Error("no canvas for the screen picture");
          return surface!.draw(p);
        },
      };
    });
    const taken: number[] = [];
    j.job.hooks.takeSnapshots = (_list, t) => void taken.push(t);
    await look(j, 1000, [thumb(0), thumb(0)]);
    await look(j, 2000, [picture(640, 360), thumb(200)]);
    expect(j.job.lastChangeAt).toBe(2000);
    expect(j.job.change.changeStreakSince).toBe(2000);
    expect(j.job.screenListAt).toBe(2000);
    expect(taken).toEqual([1000, 2000]);
    // The failing screen's meter still compares its next drawable picture with its last one.
    await look(j, 3000, [thumb(200), thumb(200)]);
    expect(j.job.lastChangeAt).toBe(3000);
  });

  it("a zelk in start resets the change state; dropping keeps the meters' thumbnails", async () => {
    const j = makeJob();
    await look(j, 0, [thumb(0)]);
    for (let t = 1000; t <= 11_000; t += 1000) await look(j, t, [thumb(t % 2000 ? 200 : 0)]);
    expect(j.job.shadowCount).toBe(1);
    j.job.zelkInStarted();
    expect(j.job.change).toEqual({ changeStreakSince: null, liveFlag: false, shadowCount: 0 });
    j.job.dropScreens();
    expect(j.job.screenList).toBeNull();
    await look(j, 12_000, [thumb(0)]);
    expect(j.job.lastChangeAt).toBe(12_000);
  });
});
