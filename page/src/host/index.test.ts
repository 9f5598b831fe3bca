import { afterEach, describe, expect, it, vi } from "vitest";
import { appVersion, VERSION_LIMIT_MS } from "./index";

describe("the version query", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("gives no result when the host does not answer in time", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("window", { __zelkinInvoke: () => new Promise(() => {}) });
    let answer: unknown = "waiting";
    void appVersion().then((v) => (answer = v));
    await vi.advanceTimersByTimeAsync(VERSION_LIMIT_MS - 1);
    expect(answer).toBe("waiting");
    await vi.advanceTimersByTimeAsync(1);
    expect(answer).toBeUndefined();
  });

  it.each([
    ["an answer", async () => "1.2.3", "1.2.3"],
    ["a refusal", async () => Promise.reject(new Error("no")), undefined],
  ])("passes on %s", async (_name, invoke, expected) => {
    vi.stubGlobal("window", { __zelkinInvoke: invoke });
    expect(await appVersion()).toBe(expected);
  });
});
