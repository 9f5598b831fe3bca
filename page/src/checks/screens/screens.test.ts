// Screens the host sends as unchanged: the page reuses the picture it holds, measures no change and
// encodes no new snapshot, and the outcome is the one the same screens sent whole would give.
import { describe, expect, it } from "vitest";
import type { SurfaceFactory } from "./change";
import { screenReply, type ReplyEntry } from "../fixtures/screen-reply";
import { screenPictures } from "../computer/readings";
import { ScreenChecks } from "./screens";
import { type MemoryEntry, PictureTaker, SnapshotMemory } from "../evidence/snapshots";
import { areaAverageSurface } from "./surface";
import type { ComputerReading, ScreenPicture } from "../types";

const W = 64;
const H = 36;

// A screen: a grey level with a bright block of `size` pixels square in the middle.
function screen(level: number, size = 0): ScreenPicture {
  const data = new Uint8Array(W * H * 4);
  for (let y = 0; y < H; y += 1)
    for (let x = 0; x < W; x += 1) {
      const inBlock = Math.abs(x - W / 2) < size / 2 && Math.abs(y - H / 2) < size / 2;
      const v = inBlock ? 250 : level;
      data.set([v, v, v, 255], (y * W + x) * 4);
    }
  return { width: W, height: H, data };
}

const idle: ComputerReading = {
  apps: [],
  windows: [],
  idle: { key: null, mouse: null, any: 600, separate: false },
  me: "zelkin-laptop",
};

// The host as the program runs it: a screen is sent as unchanged when the caller holds the last
// reply and the screen is the same source picture (nothing was drawn on it). `whole` sends every
// picture, as a host that cannot tell does.
function host(whole: boolean) {
  let generation = 0;
  let sent: ScreenPicture[] | null = null;
  const calls: number[] = [];
  let next: ScreenPicture[] | Error = [];
  return {
    calls,
    show(frame: ScreenPicture[] | Error) {
      next = frame;
    },
    async screens(since: number): Promise<ArrayBuffer> {
      calls.push(since);
      const frame = next;
      if (frame instanceof Error) {
        generation += 1; // the host moved on; the page never got it
        throw frame;
      }
      const reuse = !whole && since !== 0 && since === generation && sent?.length === frame.length;
      const entries: ReplyEntry[] = frame.map((p, i) =>
        reuse && sent![i] === p ? { width: p.width, height: p.height, unchanged: true } : p,
      );
      generation += 1;
      sent = frame;
      return screenReply(whole ? 0 : generation, entries);
    },
  };
}

function page(whole: boolean) {
  const theHost = host(whole);
  let clock = 0;
  let draws = 0;
  const surface: SurfaceFactory = (w, h) => {
    const inner = areaAverageSurface(w, h)!;
    return { draw: (p) => (draws += 1, inner.draw(p)) };
  };
  const memory = new SnapshotMemory();
  let encodes = 0;
  const taker = new PictureTaker({
    zelkInRunning: () => true,
    everyMs: () => 2000,
    // Bytes that follow the pixels, so equal pictures give equal "JPEGs".
    encodeJpeg: async (p) => {
      encodes += 1;
      let sum = 0;
      for (let i = 0; i < p.data.length; i += 1) sum = (sum * 31 + p.data[i]) >>> 0;
      return new Uint8Array(new Uint32Array([p.width, p.height, sum]).buffer);
    },
    memory,
    saveSnapshots: () => {},
  });
  const checks = new ScreenChecks({
    now: () => clock,
    screens: (since) => theHost.screens(since),
    readScreens: screenPictures,
    makeSurface: surface,
    zelkInRunning: () => true,
    lastReading: () => idle,
    linkSettings: () => ({ changeMode: "live", changeSeconds: 3, changeShare: 0.05 }),
  });
  // The screen job does not wait for its pictures; a look here does, to compare them.
  let pictures: Promise<void> = Promise.resolve();
  checks.hooks = { takeSnapshots: (screens, t) => (pictures = taker.takePictures(screens, t)) };
  return {
    theHost,
    checks,
    memory,
    counts: () => ({ draws, encodes }),
    async look(at: number, frame: ScreenPicture[] | Error) {
      clock = at;
      theHost.show(frame);
      await checks.readScreens();
      await pictures;
      return {
        lastChangeAt: checks.lastChangeAt,
        change: { ...checks.change },
        sizes: checks.screenList?.map((p) => [p.width, p.height]) ?? null,
      };
    },
  };
}

describe("screens sent as unchanged", () => {
  it("reuse the held picture, measure as no change and ask with the held generation", async () => {
    const p = page(false);
    const a = screen(10);
    await p.look(1000, [a]);
    const first = p.checks.screenList![0];
    expect(p.theHost.calls).toEqual([0]);
    await p.look(2000, [a]);
    expect(p.theHost.calls).toEqual([0, 1]);
    expect(p.checks.screenList![0]).toBe(first);
    expect(p.counts().draws).toBe(1); // the second look drew nothing
    expect(p.checks.lastChangeAt).toBe(0);
    // After the gate shut the page holds nothing and asks for everything.
    p.checks.dropScreens();
    await p.look(3000, [a]);
    expect(p.theHost.calls.at(-1)).toBe(0);
    expect(p.checks.screenList![0]).not.toBe(first);
  });

  it("give the same change figures and snapshots as the same screens sent whole", async () => {
    const calm = screen(10);
    const other = screen(12); // differs by less than a changed pixel's 24 levels
    const busy = [screen(10, 20), screen(10, 4), screen(200, 30), screen(90, 10)];
    // Two screens over 16 looks: runs of change, calm stretches, a failed call, a reload.
    const frames: (ScreenPicture[] | Error | "reload")[] = [
      [calm, calm], [calm, calm], [busy[0], calm], [busy[1], calm], [busy[2], calm], [busy[3], busy[0]],
      [busy[3], busy[0]], new Error("capture"), [busy[0], busy[0]], [busy[0], other], [busy[1], other],
      "reload", [busy[1], other], [calm], [calm], [calm, calm], [calm, busy[2]],
    ];
    const partial = page(false);
    const whole = page(true);
    const quiet = console.error;
    console.error = () => {};
    try {
      for (const [i, frame] of frames.entries()) {
        const at = 1000 * (i + 1);
        if (frame === "reload") {
          partial.checks.dropScreens();
          whole.checks.dropScreens();
          continue;
        }
        if (i === 9) {
          partial.memory.mark(at);
          whole.memory.mark(at);
        }
        expect(await partial.look(at, frame)).toEqual(await whole.look(at, frame));
      }
    } finally {
      console.error = quiet;
    }
    const kept = (m: SnapshotMemory) =>
      m.kept.map((e: MemoryEntry) => [e.t, e.screen, e.saved, Array.from(e.picture.jpeg)]);
    expect(kept(partial.memory)).toEqual(kept(whole.memory));
    expect(partial.checks.liveFlag).toBe(whole.checks.liveFlag);
    expect(partial.checks.lastChangeAt).toBeGreaterThan(0);
    // The same outcome for less work.
    expect(partial.counts().draws).toBeLessThan(whole.counts().draws);
    expect(partial.counts().encodes).toBeLessThan(whole.counts().encodes);
  });
});
