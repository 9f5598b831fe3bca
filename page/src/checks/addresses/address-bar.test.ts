import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ComputerReading, WindowInfo } from "../types";
import {
  AddressBarReader, type AddressBarEnv, type AddressEntry, type AddressSourceRow, type Area, OCR_LIMIT_MS, READ_AGAIN_MS,
  type ReadText, WINDOW_TOP_LIMIT_MS, addressArea, addressSources,
} from "./address-bar";
import { DIAGNOSTICS_FUNCTION, browserAddresses, exposeDiagnostics } from "./diagnostics";
import { readingSize } from "./reading-picture";
import { ENGINE_IDLE_END_MS, type OcrEngine, TextReader } from "./text-reader";

const win = (title: string, url = "", app = "chrome"): WindowInfo => ({ app, title, url, front: false });
const reading = (...windows: WindowInfo[]): ComputerReading => ({
  apps: [],
  windows,
  idle: { key: null, mouse: null, any: null, separate: false },
  me: "zelkin-laptop",
});

// A reader whose OCR text for each title is given, and whose reads end only when the test says so.
function harness(texts: Record<string, string> = {}) {
  let clock = 0;
  const asked: string[] = [];
  const pending: (() => void)[] = [];
  const makeReader = vi.fn(async () => ({
    read: async (p: { bytes: Uint8Array }) => {
      await new Promise<void>((resolve) => pending.push(resolve));
      return texts[new TextDecoder().decode(p.bytes)] ?? "";
    },
  }));
  const env: AddressBarEnv = {
    now: () => clock,
    windowTop: async (title) => {
      asked.push(title);
      return { width: 800, height: 80, rgba: new TextEncoder().encode(title) };
    },
    prepare: async (p) => ({ bytes: p.rgba, width: 800, height: 80 }),
    makeReader,
  };
  const reader = new AddressBarReader(env);
  return {
    reader,
    asked,
    makeReader,
    setClock: (t: number) => (clock = t),
    // Lets the read under way end at time t.
    async finish(done: Promise<void>, t: number) {
      while (pending.length === 0) await new Promise((r) => setTimeout(r, 0));
      clock = t;
      pending.shift()!();
      await done;
    },
  };
}

describe("address-bar reading", () => {
  it("reads two windows without an address in turns", async () => {
    const h = harness({ A: "Back chess . example / page", B: "news.example" });
    const r = reading(win("A"), win("B"));
    const first = h.reader.offer(r, 1000);
    expect(h.reader.inProgress).toBe(true);
    await h.reader.offer(r, 1500); // busy: ignored
    await h.finish(first, 1800);
    expect(h.asked).toEqual(["A"]);
    expect(h.reader.remembered("A")).toBe("chess.example/page");
    const second = h.reader.offer(r, 2000);
    await h.finish(second, 2300);
    expect(h.asked).toEqual(["A", "B"]);
    expect(h.reader.remembered("B")).toBe("news.example");
    // Neither is due again before 5 s after its read ended.
    await h.reader.offer(r, 1800 + READ_AGAIN_MS - 1);
    expect(h.asked).toEqual(["A", "B"]);
    expect(h.makeReader).toHaveBeenCalledTimes(1);
  });

  it("reads a changed title at once and forgets the old one", async () => {
    const h = harness({ A: "a.example", A2: "b.example" });
    await h.finish(h.reader.offer(reading(win("A")), 0), 100);
    const next = h.reader.offer(reading(win("A2")), 200);
    expect([...h.reader.memory.keys()]).toEqual([]);
    await h.finish(next, 300);
    expect(h.asked).toEqual(["A", "A2"]);
    expect([...h.reader.memory.entries()]).toEqual([["A2", { url: "b.example", at: 300 }]]);
  });

  it("remembers an empty result and reads again 5 s after that read ended", async () => {
    const h = harness({});
    const r = reading(win("A"));
    await h.finish(h.reader.offer(r, 0), 700);
    expect(h.reader.memory.get("A")).toEqual({ url: "", at: 700, why: "no address in the text" });
    await h.reader.offer(r, 700 + READ_AGAIN_MS - 1);
    expect(h.asked).toEqual(["A"]);
    await h.finish(h.reader.offer(r, 700 + READ_AGAIN_MS), 6000);
    expect(h.asked).toEqual(["A", "A"]);
  });

  it.each<{ name: string; windows: WindowInfo[]; known: string[]; read: string[] }>([
    { name: "address given by the browser", windows: [win("A", "a.example")], known: [], read: [] },
    { name: "address given, title read before", windows: [win("A", "a.example")], known: ["A"], read: [] },
    { name: "no address given, title read before and due", windows: [win("A")], known: ["A"], read: ["A"] },
    { name: "empty title", windows: [win("", "")], known: [], read: [] },
    { name: "not a browser", windows: [win("A", "", "gedit")], known: [], read: [] },
    { name: "the program itself", windows: [win("A", "", "zelkin-laptop")], known: [], read: [] },
    { name: "first due in reading order", windows: [win("B"), win("A")], known: [], read: ["B"] },
  ])("candidates: $name", async ({ windows, known, read }) => {
    const h = harness();
    for (const title of known) h.reader.memory.set(title, { url: "x.example", at: -READ_AGAIN_MS });
    const done = h.reader.offer(reading(...windows), 0);
    if (read.length > 0) await h.finish(done, 10);
    else await done;
    expect(h.asked).toEqual(read);
  });

  describe("reading only the address-bar area", () => {
    // A 1920×140 strip whose address line (20 px high) lies at y 40, x 200; what each read shows.
    const addressLine = { text: "videos.example.net/watch/intro", box: { x: 200, y: 40, width: 400, height: 20 } };
    const tabLine = { text: "Intro Video", box: { x: 60, y: 5, width: 100, height: 15 } };

    function areaHarness(sizes: { width: number; height: number }[], reads: ReadText[]) {
      let clock = 0;
      const asked: (Area | undefined)[] = [];
      const env: AddressBarEnv = {
        now: () => clock,
        windowTop: async () => ({ ...(sizes.shift() ?? { width: 1920, height: 140 }), rgba: new Uint8Array() }),
        prepare: async (p, area) => {
          asked.push(area);
          const from = area ?? { x: 0, y: 0, width: p.width, height: p.height };
          return { bytes: new Uint8Array(), width: from.width, height: from.height, from };
        },
        makeReader: async () => ({ read: async () => "", readLines: async () => reads.shift() ?? { text: "", lines: [] } }),
      };
      const reader = new AddressBarReader(env);
      const readAt = async (t: number) => {
        clock = t;
        await reader.offer(reading(win("A")), t);
      };
      return { reader, asked, readAt };
    }

    const area = { x: 160, y: 20, width: 1760, height: 60, stripWidth: 1920, stripHeight: 140 };

    it("the whole strip first; then only the area its address lay in, while that still gives the address", async () => {
      const found = { text: "Intro Video videos.example.net/watch/intro", lines: [tabLine, addressLine] };
      // Read from the area: its lines lie in the area's own pixels.
      const again = { text: "videos.example.net/watch/more", lines: [{ ...addressLine, box: { ...addressLine.box, x: 40, y: 20 } }] };
      const h = areaHarness([], [found, again, { text: "", lines: [] }, found]);
      await h.readAt(0);
      expect(h.reader.memory.get("A")).toEqual({ url: "videos.example.net/watch/intro", at: 0, area });
      await h.readAt(READ_AGAIN_MS);
      expect(h.reader.memory.get("A")).toEqual({ url: "videos.example.net/watch/more", at: READ_AGAIN_MS, area });
      // An area that no longer gives an address is forgotten: the next read takes the whole strip.
      await h.readAt(2 * READ_AGAIN_MS);
      expect(h.reader.memory.get("A")?.area).toBeUndefined();
      await h.readAt(3 * READ_AGAIN_MS);
      expect(h.asked).toEqual([undefined, area, area, undefined]);
    });

    it("a strip of another size (a resized window) is read whole", async () => {
      const found = { text: "videos.example.net/watch/intro", lines: [addressLine] };
      const h = areaHarness([{ width: 1920, height: 140 }, { width: 1280, height: 140 }], [found, found]);
      await h.readAt(0);
      await h.readAt(READ_AGAIN_MS);
      expect(h.asked).toEqual([undefined, undefined]);
      expect(h.reader.memory.get("A")?.area).toMatchObject({ stripWidth: 1280 });
    });

    it.each<{ name: string; url: string; lines: ReadText["lines"]; from?: Area; prepared?: { width: number; height: number }; want: Partial<Area> | undefined }>([
      { name: "the address's line, with a margin", url: "videos.example.net/watch/intro", lines: [tabLine, addressLine], want: { x: 160, y: 20, width: 1760, height: 60 } },
      { name: "another host's line is not it", url: "other.example/x", lines: [tabLine, addressLine], want: undefined },
      { name: "no lines told", url: "videos.example.net/watch/intro", lines: [], want: undefined },
      { name: "kept within the strip", url: "videos.example.net", lines: [{ text: "videos.example.net", box: { x: 10, y: 2, width: 300, height: 20 } }], want: { x: 0, y: 0, width: 1920, height: 42 } },
      { name: "a reduced picture's pixels", url: "videos.example.net", lines: [addressLine], prepared: { width: 960, height: 70 }, want: { x: 320, y: 40, width: 1600, height: 100 } },
    ])("area: $name", ({ url, lines, prepared, want }) => {
      const strip = { width: 1920, height: 140, rgba: new Uint8Array() };
      const got = addressArea(url, lines, { bytes: new Uint8Array(), width: prepared?.width ?? 1920, height: prepared?.height ?? 140 }, strip);
      expect(got).toEqual(want && { ...want, stripWidth: 1920, stripHeight: 140 });
    });
  });

  it("a failure is logged, remembered as empty, and the engine is made again next time", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const h = harness({ A: "a.example" });
    h.makeReader.mockRejectedValueOnce(new Error("no engine"));
    await h.reader.offer(reading(win("A")), 0);
    expect(error).toHaveBeenCalledWith("Reading the address bar failed", expect.any(Error));
    expect(h.reader.memory.get("A")).toEqual({ url: "", at: 0, why: "reading failed" });
    expect(h.reader.inProgress).toBe(false);
    await h.finish(h.reader.offer(reading(win("A")), READ_AGAIN_MS), READ_AGAIN_MS + 1);
    expect(h.reader.remembered("A")).toBe("a.example");
    expect(h.makeReader).toHaveBeenCalledTimes(2);
    error.mockRestore();
  });

  it("no picture of the window gives the empty address, silently", async () => {
    const h = harness();
    const error = vi.spyOn(console, "error");
    const reader = new AddressBarReader({
      now: () => 42,
      windowTop: async () => undefined,
      prepare: async () => undefined,
      makeReader: h.makeReader,
    });
    await reader.offer(reading(win("A")), 0);
    expect(reader.memory.get("A")).toEqual({ url: "", at: 42, why: "no picture" });
    expect(error).not.toHaveBeenCalled();
    error.mockRestore();
  });

  describe("with a host or an engine that never answers", () => {
    const never = () => new Promise<never>(() => {});
    function stuck(part: "window_top" | "engine start" | "recognition") {
      let clock = 0;
      const stopped: number[] = [];
      let made = 0;
      const reader = new AddressBarReader({
        now: () => clock,
        windowTop: (title) =>
          part === "window_top" && clock === 0 ? never() : Promise.resolve({ width: 8, height: 8, rgba: new TextEncoder().encode(title) }),
        prepare: async () => ({ bytes: new Uint8Array([1]), width: 8, height: 8 }),
        makeReader: () => {
          const mine = (made += 1);
          if (part === "engine start" && mine === 1) return never();
          return Promise.resolve({
            read: () => (part === "recognition" && mine === 1 ? never() : Promise.resolve("Back a.example")),
            stop: () => void stopped.push(mine),
          });
        },
      });
      return { reader, stopped, made: () => made, setClock: (t: number) => (clock = t) };
    }

    beforeEach(() => vi.useFakeTimers());
    afterEach(() => vi.useRealTimers());

    it("a window picture that does not come is no picture, remembered silently after its limit", async () => {
      const error = vi.spyOn(console, "error");
      const s = stuck("window_top");
      const done = s.reader.offer(reading(win("A")), 0);
      await vi.advanceTimersByTimeAsync(WINDOW_TOP_LIMIT_MS - 1);
      expect(s.reader.inProgress).toBe(true);
      s.setClock(WINDOW_TOP_LIMIT_MS);
      await vi.advanceTimersByTimeAsync(1);
      await done;
      expect(s.reader.memory.get("A")).toEqual({ url: "", at: WINDOW_TOP_LIMIT_MS, why: "no picture" });
      expect(s.reader.inProgress).toBe(false);
      expect(error).not.toHaveBeenCalled();
      error.mockRestore();
    });

    it.each(["engine start", "recognition"] as const)(
      "an OCR %s that does not end fails the read after its limit, and the next read starts a new engine",
      async (part) => {
        const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
        const s = stuck(part);
        const done = s.reader.offer(reading(win("A")), 0);
        s.setClock(OCR_LIMIT_MS);
        await vi.advanceTimersByTimeAsync(OCR_LIMIT_MS);
        await done;
        expect(error).toHaveBeenCalledWith("Reading the address bar failed", expect.objectContaining({ name: "TooLate" }));
        expect(s.reader.memory.get("A")).toEqual({ url: "", at: OCR_LIMIT_MS, why: "reading failed" });
        expect(s.stopped).toEqual(part === "recognition" ? [1] : []);
        await s.reader.offer(reading(win("A")), OCR_LIMIT_MS + READ_AGAIN_MS);
        expect(s.made()).toBe(2);
        expect(s.reader.remembered("A")).toBe("a.example");
        error.mockRestore();
      },
    );
  });

  it.each<{ name: string; window: WindowInfo; entry?: AddressEntry; reading?: string; want: Partial<AddressSourceRow> }>([
    { name: "address from the accessibility bus", window: win("A", "a.example"), entry: { url: "old.example", at: 0 },
      want: { url: "a.example", source: "browser", why: "", readAgoMs: null } },
    { name: "address read by OCR", window: win("A"), entry: { url: "a.example", at: 7000 },
      want: { url: "a.example", source: "ocr", why: "", readAgoMs: 3000 } },
    { name: "OCR found no address", window: win("A"), entry: { url: "", at: 9000, why: "no address in the text" },
      want: { url: "", source: "none", why: "no address in the text", readAgoMs: 1000 } },
    { name: "no picture of the window", window: win("A"), entry: { url: "", at: 9000, why: "no picture" },
      want: { source: "none", why: "no picture" } },
    { name: "not read yet", window: win("A"), want: { url: "", source: "none", why: "not read yet", readAgoMs: null } },
    { name: "being read", window: win("A"), reading: "A", want: { source: "none", why: "reading now" } },
    { name: "being read again keeps its address", window: win("A"), entry: { url: "a.example", at: 0 }, reading: "A",
      want: { url: "a.example", source: "ocr" } },
    { name: "no title", window: win(""), want: { source: "none", why: "no title" } },
    { name: "an unknown program with an address", window: win("A", "a.example", "netsurf"),
      want: { app: "netsurf", source: "browser" } },
  ])("address source: $name", ({ window, entry, reading: readingTitle, want }) => {
    const memory = new Map(entry ? [[window.title, entry]] : []);
    const rows = addressSources(reading(window), { memory, readingTitle: readingTitle ?? null }, 10_000);
    expect(rows).toHaveLength(1);
    expect(rows[0]).toMatchObject({ app: "chrome", title: window.title, ...want });
  });

  it("address sources list only browser windows of other programs", () => {
    const r = reading(win("A", "a.example"), win("B", "", "gedit"), win("C", "", "zelkin-laptop"), win("D"));
    const rows = addressSources(r, { memory: new Map(), readingTitle: null }, 0);
    expect(rows.map((w) => w.title)).toEqual(["A", "D"]);
  });

  it("a reader's reads leave what the diagnostics tell", async () => {
    const h = harness({ A: "Back a.example / x" });
    const r = reading(win("A"), win("B"));
    await h.finish(h.reader.offer(r, 0), 100);
    await h.finish(h.reader.offer(r, 200), 300);
    expect(addressSources(r, h.reader, 300)).toMatchObject([
      { title: "A", url: "a.example/x", source: "ocr", readAgoMs: 200 },
      { title: "B", url: "", source: "none", why: "no address in the text", readAgoMs: 0 },
    ]);
  });
});

describe("the diagnostics answer", () => {
  it.each([
    { name: "no reading (no zelk in)", host: null, reading: false, titles: [] },
    { name: "a reading", host: reading(win("A"), win("B", "", "gedit")), reading: true, titles: ["A"] },
  ])("$name", ({ host, reading: expected, titles }) => {
    const answer = browserAddresses(host, { memory: new Map(), readingTitle: null }, 0);
    expect(answer.reading).toBe(expected);
    expect(answer.windows.map((w) => w.title)).toEqual(titles);
    expect(answer.browserApps).toContain("chromium");
  });

  it("is exposed to the host as JSON text under its one name", () => {
    const target = {} as Record<string, () => string>;
    exposeDiagnostics(target, () => browserAddresses(null, { memory: new Map(), readingTitle: null }, 0));
    expect(JSON.parse(target[DIAGNOSTICS_FUNCTION]())).toMatchObject({ reading: false, windows: [] });
  });
});

describe("picture size for reading", () => {
  it.each([
    [3000, 110, 2400, 88],
    [1200, 110, 1200, 110],
    [2400, 220, 2400, 220],
    [4801, 3, 2400, 1], // 1.4996 rounds to 1
    [3200, 3, 2400, 2], // 2.25 rounds to 2
    [4000, 5, 2400, 3], // exactly 3
    [9600, 2, 2400, 1], // a half rounds up
    [100000, 1, 2400, 1], // never below 1
  ])("%i×%i becomes %i×%i", (w, h, ew, eh) => {
    expect(readingSize(w, h)).toEqual({ width: ew, height: eh });
  });
});

describe("text reader", () => {
  const picture = { bytes: new Uint8Array([1]), width: 1, height: 1 };

  it("shares one start between callers and folds white space without trimming", async () => {
    let starts = 0;
    const reader = new TextReader(async () => {
      starts += 1;
      return { recognize: async () => "\n chess .\texample\n\n/ page \n", terminate: () => {} };
    });
    const [a, b] = await Promise.all([reader.read(picture), reader.read(picture)]);
    expect(starts).toBe(1);
    expect(a).toBe(" chess . example / page ");
    expect(b).toBe(a);
  });

  it("stop ends a started engine and one still starting, and the reader starts no more", async () => {
    const ended: string[] = [];
    let finishStart: () => void = () => {};
    const started = new TextReader(async () => ({ recognize: async () => "", terminate: () => void ended.push("started") }));
    await started.read(picture);
    started.stop();
    const starting = new TextReader(
      () => new Promise((resolve) => (finishStart = () => resolve({ recognize: async () => "", terminate: () => void ended.push("starting") }))),
    );
    void starting.start();
    starting.stop();
    finishStart();
    await Promise.resolve();
    await Promise.resolve();
    expect(ended).toEqual(["started", "starting"]);
    expect([started.worker, starting.worker, starting.starting]).toEqual([null, null, null]);
  });

  it("forgets a failed start, so the next read starts anew", async () => {
    let fail = true;
    const reader = new TextReader(async () => {
      if (fail) throw new Error("the worker did not load");
      return { recognize: async () => "ok", terminate: () => {} };
    });
    await expect(reader.read(picture)).rejects.toThrow("the worker did not load");
    expect(reader.starting).toBeNull();
    fail = false;
    await expect(reader.read(picture)).resolves.toBe("ok");
  });

  describe("the engine's life", () => {
    afterEach(() => vi.useRealTimers());

    // An engine per start, numbered, each telling the memory size it is given.
    function engines(heap: number[] = []) {
      const made: { n: number; ended: boolean; keptCore?: boolean }[] = [];
      const start = async (): Promise<OcrEngine> => {
        const me: (typeof made)[number] = { n: made.length + 1, ended: false };
        made.push(me);
        return {
          recognize: async () => `read by ${me.n}`,
          heapBytes: async () => heap[me.n - 1] ?? 0,
          terminate: (keepCore) => Object.assign(me, { ended: true, keptCore: keepCore }),
        };
      };
      return { made, start };
    }

    it("is ended a minute after its last read, and started again by the next read", async () => {
      vi.useFakeTimers();
      const e = engines();
      const reader = new TextReader(e.start, { idleEndMs: ENGINE_IDLE_END_MS, heapLimitBytes: 100 });
      await reader.read(picture);
      await vi.advanceTimersByTimeAsync(ENGINE_IDLE_END_MS - 1);
      await reader.read(picture);
      await vi.advanceTimersByTimeAsync(ENGINE_IDLE_END_MS - 1);
      expect(e.made).toEqual([{ n: 1, ended: false }]);
      await vi.advanceTimersByTimeAsync(1);
      // Nothing is kept for a read that may never come.
      expect(e.made).toEqual([{ n: 1, ended: true, keptCore: false }]);
      expect(reader.worker).toBeNull();
      await expect(reader.read(picture)).resolves.toBe("read by 2");
      expect(e.made).toEqual([{ n: 1, ended: true, keptCore: false }, { n: 2, ended: false }]);
      reader.stop();
    });

    it.each([
      { name: "within the bound", heap: [100], ended: false },
      { name: "past the bound", heap: [101], ended: true },
    ])("after a read that leaves its memory $name", async ({ heap, ended }) => {
      const e = engines(heap);
      const reader = new TextReader(e.start, { idleEndMs: ENGINE_IDLE_END_MS, heapLimitBytes: 100 });
      await expect(reader.read(picture)).resolves.toBe("read by 1");
      expect(e.made[0].ended).toBe(ended);
      // The next read comes within seconds: the compiled code is kept for it.
      expect(e.made[0].keptCore).toBe(ended ? true : undefined);
      await expect(reader.read(picture)).resolves.toBe(ended ? "read by 2" : "read by 1");
      reader.stop();
    });
  });
});
