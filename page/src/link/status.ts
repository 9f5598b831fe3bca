// The laptop's status and the report cadence, as pure rules over the page's facts.

export type StatusState = "not_sharing" | "distraction" | "warning" | "ok";

export interface Status {
  state: StatusState;
  reason: string | null;
}

export interface StatusFacts {
  claimed: boolean;
  agreementNeeded: boolean;
  running: boolean;
  updateNeeded: boolean;
  permissions: { screen: boolean; accessibility: boolean };
  watching: boolean;
  readingsFresh: boolean;
  settingsLoaded: boolean;
  // Tracker keys, each in the tracker's item order.
  counted: string[];
  warnings: string[];
}

export function statusFrom(f: StatusFacts): Status {
  if (f.claimed && f.agreementNeeded && !f.running) return { state: "not_sharing", reason: "agreement needed" };
  if (f.updateNeeded) return { state: "not_sharing", reason: "update needed" };
  if (!f.permissions.screen || !f.permissions.accessibility) return { state: "not_sharing", reason: "permissions needed" };
  if (!f.watching && !f.running) return { state: "not_sharing", reason: "waiting for phone" };
  if (!f.readingsFresh || !f.settingsLoaded) return { state: "not_sharing", reason: "checks not ready" };
  if (f.counted.length > 0 && f.running) return { state: "distraction", reason: f.counted[0] };
  if (f.warnings.length > 0) {
    if (f.running) return { state: "warning", reason: f.warnings[0] };
    return { state: "warning", reason: [...f.warnings].sort().slice(0, 5).join(", ") };
  }
  return { state: "ok", reason: null };
}

export function statusKey(s: Status): string {
  return `${s.state}:${s.reason ?? ""}`;
}

export interface CadenceFacts {
  claimed: boolean;
  hidden: boolean;
  running: boolean;
  fine: boolean;
  // Milliseconds since the last typing and the last activity, null when unknown.
  typedAgo: number | null;
  activeAgo: number | null;
}

export function reportInterval(f: CadenceFacts): number {
  if (!f.claimed) return f.hidden ? 30_000 : 5_000;
  if (!f.running) return 10_000;
  if (!f.fine || (f.typedAgo !== null && f.typedAgo <= 5_000)) return 3_000;
  if (f.activeAgo !== null && f.activeAgo <= 5_000) return 5_000;
  return 15_000;
}

export interface NudgeKeyParts {
  state: string;
  reason: string | null;
  screens: number;
  distractions: number;
  zelkInId: string | null;
  claimed: boolean;
  agreementNeeded: boolean | null;
}

// What the phone cares about; a change of it nudges the phone.
export function nudgeKey(p: NudgeKeyParts): string {
  const text = (v: unknown) => (v === null || v === undefined ? "" : String(v));
  return [p.state, p.reason, p.screens, p.distractions, p.zelkInId, p.claimed, p.agreementNeeded].map(text).join("|");
}

// Whole seconds since a time, rounded, never below 0.
export function secondsAgo(now: number, then: number): number {
  return Math.max(0, Math.round((now - then) / 1000));
}

// The screen count as reported: at least 1, and 2 for two or more.
export function reportedScreens(count: number | null): number {
  return Math.min(2, Math.max(1, count ?? 1));
}
