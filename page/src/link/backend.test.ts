import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  Backend,
  BackendError,
  beaconAddress,
  beaconProcedure,
  errorText,
  isConfigured,
  makeClient,
  timeLimitFor,
  timeLimited,
  UNREACHABLE_TEXT,
} from "./backend";
import { FakeBackend, NoAnswer, NoSocket, Refusal, testClient } from "./fake-backend";

afterEach(() => {
  vi.useRealTimers();
});

describe("configured flag", () => {
  it.each([
    ["https://abc.supabase.co", "sb_publishable_abc", true],
    ["http://127.0.0.1:54321", "sb_publishable_abc", true],
    ["https://YOUR-PROJECT.supabase.co", "sb_publishable_abc", false],
    ["https://abc.supabase.co", "sb_publishable_YOUR-KEY", false],
    ["ftp://abc.supabase.co", "sb_publishable_abc", false],
    ["abc.supabase.co", "sb_publishable_abc", false],
    ["", "", false],
  ])("%s with %s → %s", (url, key, expected) => {
    expect(isConfigured(url, key)).toBe(expected);
  });
});

describe("errorText", () => {
  it.each([
    [new Error("TypeError: Failed to fetch"), UNREACHABLE_TEXT],
    [new Error("NetworkError when attempting to fetch resource."), UNREACHABLE_TEXT],
    [new Error("Load failed"), UNREACHABLE_TEXT],
    [new Error("TypeError: fetch failed"), UNREACHABLE_TEXT],
    [new Error("TimeoutError: no answer"), UNREACHABLE_TEXT],
    [new Error("AbortError: The user aborted a request."), UNREACHABLE_TEXT],
    // A backend error holding a word is worded the same but stays a BackendError.
    [new BackendError("fetch failed"), UNREACHABLE_TEXT],
    // Exact letter case only.
    [new Error("FAILED TO FETCH"), "FAILED TO FETCH"],
    [new Error("failed to fetch"), "failed to fetch"],
    [new BackendError("slow_down"), "slow_down"],
    ["plain text", "plain text"],
    [42, "42"],
  ])("%s → %s", (failure, text) => {
    expect(errorText(failure)).toBe(text);
  });
});

describe("time limits", () => {
  it.each([
    ["https://x.supabase.co/rest/v1/rpc/screen_link_report", 8000],
    ["https://x.supabase.co/storage/v1/object/upload/sign/dispute-videos/a?token=t", 60000],
    ["https://x.supabase.co/auth/v1/token", 8000],
  ])("%s → %i ms", (address, ms) => {
    expect(timeLimitFor(address)).toBe(ms);
  });

  // Answers only when the request's signal aborts.
  const hangingFetch: typeof fetch = (_input, init) =>
    new Promise((_resolve, reject) => {
      init?.signal?.addEventListener("abort", () => reject(init.signal!.reason));
    });

  it("a procedure taking longer than 8 s fails as no answer, worded as unreachable", async () => {
    vi.useFakeTimers();
    const call = new Backend(testClient(hangingFetch)).call("screen_settings").catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(7_999);
    let settled = false;
    void call.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(2);
    const failure = await call;
    expect(failure).toBeInstanceOf(Error);
    expect(failure).not.toBeInstanceOf(BackendError);
    expect(errorText(failure)).toBe(UNREACHABLE_TEXT);
  });

  describe("against a server that sends its headers and then nothing", () => {
    let server: Server | null = null;
    afterEach(async () => {
      server?.closeAllConnections();
      await new Promise((r) => server?.close(r));
      server = null;
    });

    // The address of a local server that answers every request with headers and no body.
    async function stallingServer(): Promise<string> {
      server = createServer((_request, response) => {
        response.writeHead(200, { "Content-Type": "application/json" });
        response.flushHeaders();
      });
      await new Promise<void>((r) => server!.listen(0, "127.0.0.1", r));
      return `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    }

    it("a procedure fails as no answer once its limit passes", async () => {
      const url = await stallingServer();
      const backend = new Backend(
        makeClient(url, "sb_publishable_k", { transport: NoSocket, storageKey: "stall", timeLimitFor: () => 300 }),
      );
      const failure = await backend.call("screen_link_report").catch((e: unknown) => e);
      expect(failure).toBeInstanceOf(Error);
      expect(failure).not.toBeInstanceOf(BackendError);
      expect(errorText(failure)).toBe(UNREACHABLE_TEXT);
    });

    it("reading the body of a stalled reply fails at the limit", async () => {
      const url = await stallingServer();
      const limited = timeLimited((...a) => fetch(...a), () => 300);
      const reply = await limited(`${url}/rest/v1/rpc/x`);
      expect(reply.status).toBe(200);
      await expect(reply.text()).rejects.toMatchObject({ name: "TimeoutError" });
    });
  });

  it("a storage upload may take up to 60 s", async () => {
    vi.useFakeTimers();
    const seen: (AbortSignal | null | undefined)[] = [];
    const client = testClient((input, init) => {
      seen.push(init?.signal);
      return hangingFetch(input, init);
    });
    const upload = client.storage
      .from("dispute-videos")
      .uploadToSignedUrl("a/b.zisnap", "tok", new Blob(["x"]), { upsert: true })
      .then((r) => r);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(seen.at(-1)?.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(30_001);
    expect(seen.at(-1)?.aborted).toBe(true);
    const result = await upload;
    expect(result.error).toBeTruthy();
  });
});

describe("callProcedure", () => {
  it("answers the reply's value and sends the key in both headers, and no header it was not asked for", async () => {
    const headers: Headers[] = [];
    const fake = new FakeBackend().on("screen_settings", () => ({ blocklist: ["x"] }));
    const backend = new Backend(
      makeClient("http://backend.test", "sb_publishable_k", {
        fetch: (input, init) => {
          headers.push(new Headers(init?.headers));
          return fake.fetch(input, init);
        },
        transport: NoSocket,
      }),
    );
    expect(await backend.call("screen_settings")).toEqual({ blocklist: ["x"] });
    expect([...headers[0].entries()]).toEqual([
      ["apikey", "sb_publishable_k"],
      ["authorization", "Bearer sb_publishable_k"],
      ["content-type", "application/json"],
    ]);
  });

  it("tells a backend error from no answer", async () => {
    const fake = new FakeBackend()
      .on("refused", () => {
        throw new Refusal("link_not_found");
      })
      .on("silent", () => {
        throw new NoAnswer();
      });
    const refused = await fake.backend.call("refused", { p_id: "a" }).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(BackendError);
    expect((refused as BackendError).code).toBe("link_not_found");
    expect((refused as BackendError).message).toBe("link_not_found");
    const silent = await fake.backend.call("silent").catch((e: unknown) => e);
    expect(silent).not.toBeInstanceOf(BackendError);
    expect(errorText(silent)).toBe(UNREACHABLE_TEXT);
    expect(fake.callsOf("refused")).toEqual([{ p_id: "a" }]);
  });

  it("an unknown procedure is a backend error naming the missing function", async () => {
    const e = await new FakeBackend().backend.call("screen_link_report", { p_id: "a" }).catch((x: unknown) => x);
    expect(e).toBeInstanceOf(BackendError);
    expect((e as BackendError).message).toContain("Could not find the function");
  });
});

describe("beaconProcedure", () => {
  it.each([
    ["https://x.supabase.co", "https://x.supabase.co/rest/v1/rpc/screen_link_report"],
    ["https://x.supabase.co/", "https://x.supabase.co/rest/v1/rpc/screen_link_report"],
  ])("address from %s", (base, address) => {
    expect(beaconAddress(base, "screen_link_report")).toBe(address);
  });

  it("sends one keep-alive POST with the key and swallows failures", async () => {
    const sent: [string, RequestInit][] = [];
    const target = {
      configured: true,
      url: "https://x.supabase.co/",
      key: "sb_publishable_k",
      fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
        sent.push([String(input), init!]);
        throw new TypeError("Failed to fetch");
      }) as typeof fetch,
    };
    expect(() => beaconProcedure("screen_link_report", { p_id: "a" }, target)).not.toThrow();
    await Promise.resolve();
    expect(sent).toHaveLength(1);
    const [address, init] = sent[0];
    expect(address).toBe("https://x.supabase.co/rest/v1/rpc/screen_link_report");
    expect(init.method).toBe("POST");
    expect(init.keepalive).toBe(true);
    expect(init.signal).toBeUndefined();
    expect(init.headers).toEqual({
      apikey: "sb_publishable_k",
      Authorization: "Bearer sb_publishable_k",
      "Content-Type": "application/json",
    });
    expect(JSON.parse(String(init.body))).toEqual({ p_id: "a" });
  });

  it("does nothing in an unconfigured build, and survives a refusal to start", () => {
    const never = vi.fn();
    beaconProcedure("x", {}, { configured: false, url: "", key: "", fetch: never as unknown as typeof fetch });
    expect(never).not.toHaveBeenCalled();
    const throwing = (() => {
      throw new TypeError("refused");
    }) as unknown as typeof fetch;
    expect(() => beaconProcedure("x", {}, { configured: true, url: "https://x", key: "k", fetch: throwing })).not.toThrow();
  });
});
