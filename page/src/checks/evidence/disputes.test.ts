import { describe, expect, it } from "vitest";
import { makeClient } from "../../link/backend";
import { NoSocket } from "../../link/fake-backend";
import type { SnapshotRecord } from "./store";
import { Disputes, RETRY_HOLD_MS, isLeftOut, objectPathSound, signedUploader, widenWindows, type DisputeEnv } from "./disputes";

const T0 = Date.parse("2026-12-13T18:00:00.000Z");
const iso = (ms: number) => new Date(ms).toISOString();
const LINK = { id: "a", secret: "s3cret" };

function record(seq: number, at: number | undefined, extra: Partial<SnapshotRecord> = {}): SnapshotRecord {
  const r: SnapshotRecord = { zelkInId: "z", linkId: "a", seq, t: (at ?? T0) - 100, at, screen: 0, jpeg: new Uint8Array([seq]), ...extra };
  if (at === undefined) delete r.at;
  return r;
}

describe("the disputed moments", () => {
  const window = [{ from: iso(T0), to: iso(T0 + 10_000) }];
  it.each([
    { name: "6 s before the window", at: T0 - 6000, kept: false },
    { name: "exactly 5 s before (bound included)", at: T0 - 5000, kept: true },
    { name: "4 s before", at: T0 - 4000, kept: true },
    { name: "inside", at: T0 + 3000, kept: true },
    { name: "exactly 5 s after", at: T0 + 15_000, kept: true },
    { name: "5.001 s after", at: T0 + 15_001, kept: false },
  ])("a record taken $name is included: $kept", ({ at, kept }) => {
    expect(isLeftOut(record(0, at), widenWindows(window), 0)).toBe(!kept);
  });

  it("places a record without a backend time by its laptop time and the offset of now", () => {
    const r = record(0, undefined, { t: T0 - 9000 });
    expect(isLeftOut(r, widenWindows(window), 0)).toBe(true);
    expect(isLeftOut(r, widenWindows(window), 4000)).toBe(false);
  });

  it.each([
    { name: "no windows", windows: [] },
    { name: "a list that is not one", windows: "soon" },
    { name: "an unparsable bound", windows: [{ from: "yesterday", to: iso(T0 + 10_000) }] },
    { name: "a bound that is not text", windows: [{ from: T0, to: T0 + 10_000 }] },
  ])("$name holds nothing", ({ windows }) => {
    expect([record(0, T0), record(1, T0 + 1000)].map((r) => isLeftOut(r, widenWindows(windows), 0))).toEqual([true, true]);
  });
});

describe("Disputes", () => {
  function setup(options: { failUpload?: () => boolean } = {}) {
    let clock = T0;
    const timers: { at: number; action: () => void }[] = [];
    const calls: string[] = [];
    const warnings: unknown[][] = [];
    const uploads: { path: string; token: string; bundle: Blob }[] = [];
    let releaseRead: (() => void) | null = null;
    let holdReads = false;
    const stored = [record(0, T0 - 20_000), record(1, T0), record(0, T0, { linkId: "b" })];
    const env: DisputeEnv = {
      store: {
        async *recordsOf(id, linkId) {
          calls.push(`read ${id}`);
          if (holdReads) await new Promise<void>((resolve) => (releaseRead = resolve));
          yield* stored.filter((r) => r.zelkInId === id && r.linkId === linkId);
        },
      },
      upload: async (path, token, bundle) => {
        calls.push(`upload ${path}`);
        if (options.failUpload?.()) throw new Error("Failed to fetch");
        uploads.push({ path, token, bundle });
      },
      confirmSent: async (link, id) => void calls.push(`confirm ${link.id} ${id}`),
      serverOffset: () => 0,
      errorText: (e) => (e instanceof Error && e.message.includes("fetch") ? "Could not reach the Zelk In server." : String(e)),
      later: (action, ms) => void timers.push({ at: clock + ms, action }),
      warn: (...words) => void warnings.push(words),
    };
    const sender = new Disputes(env);
    const advance = (ms: number) => {
      clock += ms;
      for (const t of timers.splice(0).filter((x) => (x.at <= clock ? (x.action(), false) : true))) timers.push(t);
    };
    return {
      sender, calls, warnings, uploads, advance,
      hold: () => (holdReads = true),
      release: () => releaseRead?.(),
    };
  }
  const request = (id: string, extra: Record<string, unknown> = {}) => ({
    dispute_id: id,
    zelk_in_id: "z",
    windows: [{ from: iso(T0 - 1000), to: iso(T0 + 1000) }],
    fingerprint: null,
    path: `a/${id}.zisnap`,
    token: `token-${id}`,
    ...extra,
  });

  it("reads, builds, uploads and confirms each request in order, and never twice", async () => {
    const s = setup();
    await s.sender.sendDisputes(LINK, [request("d1"), request("d2"), { no: "id" }]);
    await s.sender.sendDisputes(LINK, [request("d1")]);
    expect(s.calls).toEqual(["read z", "upload a/d1.zisnap", "confirm a d1", "read z", "upload a/d2.zisnap", "confirm a d2"]);
    const text = Buffer.from(await s.uploads[0].bundle.arrayBuffer()).toString("latin1");
    // Only this link's records; the one 20 s before the window is left out.
    expect(text).toContain('"items":[{"seq":0,');
    expect(text.match(/"seq"/g)!.length).toBe(2);
    expect(text).toMatch(/"seq":0,[^}]*"leftOut":true/);
    expect(s.uploads[0].token).toBe("token-d1");
  });

  it("takes a dispute up only once while two replies list it", async () => {
    const s = setup();
    s.hold();
    const first = s.sender.sendDisputes(LINK, [request("d1")]);
    const second = s.sender.sendDisputes(LINK, [request("d1")]);
    await second;
    s.release();
    await first;
    expect(s.calls.filter((c) => c.startsWith("upload"))).toEqual(["upload a/d1.zisnap"]);
  });

  it("after a failed upload warns, holds the dispute for 60 s, then lets the next reply retry it", async () => {
    let failing = true;
    const s = setup({ failUpload: () => failing });
    await s.sender.sendDisputes(LINK, [request("d1")]);
    expect(s.warnings).toEqual([["Dispute snapshots not sent yet:", "Could not reach the Zelk In server."]]);
    failing = false;
    s.advance(RETRY_HOLD_MS - 1);
    await s.sender.sendDisputes(LINK, [request("d1")]);
    expect(s.calls.filter((c) => c.startsWith("upload")).length).toBe(1);
    s.advance(1);
    await s.sender.sendDisputes(LINK, [request("d1")]);
    expect(s.calls.filter((c) => c.startsWith("upload")).length).toBe(2);
    expect(s.calls.at(-1)).toBe("confirm a d1");
    expect(s.sender.inFlight.has("d1")).toBe(true);
  });

  it("counts a request without its path or token as a failure", async () => {
    const s = setup();
    await s.sender.sendDisputes(LINK, [request("d1", { token: 7 })]);
    expect(s.calls).toEqual([]);
    expect(s.warnings.length).toBe(1);
  });
});

describe("objectPathSound", () => {
  it.each([
    ["l1/5f0c.zisnap", true],
    ["l1/a b.zisnap", true],
    ["../other-bucket/x", false],
    ["l1/../../x", false],
    ["l1/%2e%2e/x", false],
    ["l1//x", false],
    ["/l1/x", false],
    ["l1/x/", false],
    ["l1/./x", false],
    ["l1\\x", false],
    ["l1/x?upsert=1", false],
    ["l1/x#y", false],
    ["l1/\nx", false],
    ["", false],
  ])("%j is usable: %s", (path, sound) => {
    expect(objectPathSound(path)).toBe(sound);
  });

  it("refuses to upload to a path that leaves the bucket", async () => {
    const uploads: string[] = [];
    const warnings: unknown[][] = [];
    const sender = new Disputes({
      store: { async *recordsOf() {} },
      upload: async (path) => void uploads.push(path),
      confirmSent: async () => {},
      serverOffset: () => 0,
      errorText: String,
      later: () => {},
      warn: (...words) => void warnings.push(words),
    });
    await sender.sendDisputes(LINK, [{ dispute_id: "d", zelk_in_id: "z", windows: [], fingerprint: null, path: "../../x", token: "t" }]);
    expect(uploads).toEqual([]);
    expect(warnings.length).toBe(1);
  });
});

describe("signedUploader", () => {
  it("speaks the storage service's signed upload: PUT, token, x-upsert, multipart with cacheControl", async () => {
    const seen: { url: string; init: RequestInit }[] = [];
    const fetch = (async (input: RequestInfo | URL, init?: RequestInit) => {
      seen.push({ url: String(input), init: init ?? {} });
      return new Response(JSON.stringify({ Key: "dispute-videos/a/d 1.zisnap" }), { status: 200, headers: { "content-type": "application/json" } });
    }) as typeof globalThis.fetch;
    const client = makeClient("http://127.0.0.1:54321", "pub-key", { fetch, storageKey: "upload-test", transport: NoSocket });
    const bundle = new Blob(["ZISNAP1\n{}\n"], { type: "application/octet-stream" });
    await signedUploader(() => client)("a/d 1.zisnap", "tok&en", bundle);

    expect(seen.length).toBe(1);
    const { url, init } = seen[0];
    const address = new URL(url);
    expect(address.pathname).toBe("/storage/v1/object/upload/sign/dispute-videos/a/d%201.zisnap");
    expect(address.searchParams.get("token")).toBe("tok&en");
    expect(init.method).toBe("PUT");
    const headers = new Headers(init.headers);
    expect(headers.get("x-upsert")).toBe("true");
    expect(headers.get("apikey")).toBe("pub-key");
    expect(headers.get("authorization")).toBe("Bearer pub-key");
    expect(init.signal).toBeInstanceOf(AbortSignal);
    const form = init.body as FormData;
    expect(form.get("cacheControl")).toBe("3600");
    const file = form.get("") as File;
    expect(file.type).toBe("application/octet-stream");
    expect(await file.text()).toBe("ZISNAP1\n{}\n");
  });

  it("turns an error answer into a failure", async () => {
    const fetch = (async () =>
      new Response(JSON.stringify({ statusCode: "403", error: "Unauthorized", message: "invalid signature" }), {
        status: 403, headers: { "content-type": "application/json" },
      })) as typeof globalThis.fetch;
    const client = makeClient("http://127.0.0.1:54321", "pub-key", { fetch, storageKey: "upload-test-2", transport: NoSocket });
    await expect(signedUploader(() => client)("a/d.zisnap", "t", new Blob(["x"]))).rejects.toMatchObject({ message: "invalid signature" });
  });
});
