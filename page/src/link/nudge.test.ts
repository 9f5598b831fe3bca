import { describe, expect, it } from "vitest";
import type { SupabaseClient } from "@supabase/supabase-js";
import { NudgeChannel, nudgeWarns } from "./nudge";

class FakeChannel {
  handlers: ((m: { payload?: unknown }) => void)[] = [];
  listens: unknown[] = [];
  status: ((s: string) => void) | null = null;
  sent: unknown[] = [];
  constructor(readonly topic: string, readonly options: unknown) {}
  on(kind: string, filter: unknown, handler: (m: { payload?: unknown }) => void) {
    this.listens.push([kind, filter]);
    this.handlers.push(handler);
    return this;
  }
  subscribe(cb: (s: string) => void) {
    this.status = cb;
    return this;
  }
  send(message: unknown) {
    this.sent.push(message);
    return Promise.resolve("ok");
  }
}

function fakeClient() {
  const made: FakeChannel[] = [];
  const removed: FakeChannel[] = [];
  const client = {
    channel: (topic: string, options: unknown) => {
      const c = new FakeChannel(topic, options);
      made.push(c);
      return c;
    },
    removeChannel: async (c: FakeChannel) => {
      removed.push(c);
      return "ok";
    },
  } as unknown as SupabaseClient;
  return { client, made, removed };
}

describe("NudgeChannel", () => {
  it("joins the link's topic without its own messages and nudges only while joined", () => {
    const { client, made, removed } = fakeClient();
    const payloads: unknown[] = [];
    const channel = new NudgeChannel(() => client, (p) => payloads.push(p));
    channel.follow("abc");
    expect(made).toHaveLength(1);
    expect(made[0].topic).toBe("screen-link:abc");
    expect(made[0].options).toEqual({ config: { broadcast: { self: false } } });
    expect(made[0].listens).toEqual([["broadcast", { event: "nudge" }]]);

    channel.nudge();
    expect(made[0].sent).toEqual([]);
    made[0].status!("SUBSCRIBED");
    expect(channel.joined).toBe(true);
    channel.nudge();
    expect(made[0].sent).toEqual([{ type: "broadcast", event: "nudge", payload: {} }]);
    made[0].status!("CHANNEL_ERROR");
    channel.nudge();
    expect(made[0].sent).toHaveLength(1);

    made[0].handlers[0]({ payload: { warning: true } });
    expect(payloads).toEqual([{ warning: true }]);

    channel.follow("abc");
    expect(made).toHaveLength(1);
    channel.follow("def");
    expect(removed).toEqual([made[0]]);
    expect(made[1].topic).toBe("screen-link:def");
    // A late status of the old channel changes nothing.
    made[0].status!("SUBSCRIBED");
    expect(channel.joined).toBe(false);
    channel.follow(null);
    expect(removed).toEqual([made[0], made[1]]);
    expect(channel.topic).toBeNull();
    expect(made).toHaveLength(2);
  });

  it.each([
    [{ warning: true }, true],
    [{ warning: 1 }, true],
    [{ warning: "yes" }, true],
    [{ warning: false }, false],
    [{ warning: 0 }, false],
    [{ warning: "" }, false],
    [{ warning: null }, false],
    [{}, false],
    [null, false],
    ["warning", false],
  ])("payload %j warns: %s", (payload, warns) => {
    expect(nudgeWarns(payload)).toBe(warns);
  });
});
