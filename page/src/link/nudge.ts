// The realtime broadcast channel shared with the phone: one topic per link, event "nudge".

import type { RealtimeChannel, SupabaseClient } from "@supabase/supabase-js";

export class NudgeChannel {
  channel: RealtimeChannel | null = null;
  // The client that opened the channel, which alone can remove it.
  private owner: SupabaseClient | null = null;
  topic: string | null = null;
  joined = false;

  constructor(
    private readonly client: () => SupabaseClient,
    public onNudge: (payload: unknown) => void,
  ) {}

  follow(id: string | null): void {
    const topic = id ? `screen-link:${id}` : null;
    if (topic === this.topic) return;
    const old = this.channel;
    const owner = this.owner;
    this.channel = null;
    this.owner = null;
    this.joined = false;
    if (old && owner) void owner.removeChannel(old).catch(() => {});
    this.topic = topic;
    if (!topic) return;
    this.owner = this.client();
    const channel = this.owner.channel(topic, { config: { broadcast: { self: false } } });
    channel.on("broadcast", { event: "nudge" }, (message: { payload?: unknown }) => this.onNudge(message.payload));
    this.channel = channel;
    channel.subscribe((status: string) => {
      if (this.channel === channel) this.joined = status === "SUBSCRIBED";
    });
  }

  // Only on a joined channel; nothing is queued and a failure is dropped.
  nudge(): void {
    const channel = this.channel;
    if (!channel || !this.joined) return;
    try {
      void channel.send({ type: "broadcast", event: "nudge", payload: {} }).catch(() => {});
    } catch {
      // dropped
    }
  }
}

// A payload's `warning` counts when it is anything but false, zero, empty or null.
export function nudgeWarns(payload: unknown): boolean {
  if (!payload || typeof payload !== "object") return false;
  return Boolean((payload as { warning?: unknown }).warning);
}
