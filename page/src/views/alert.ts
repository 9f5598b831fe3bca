// What needs doing now, if anything: the one alert the bar, the banner and the window's
// on-top flag follow.

import { secondsUntil } from "./texts";
import { linkClaimed, zelkInRuns, type TrackedName, type ViewState } from "./state";

export type PageAlert =
  | { kind: "warning"; key: string; left: number }
  | { kind: "counted"; key: string }
  | { kind: "sharing"; left: number }
  | { kind: "sharing-counted" }
  | { kind: "offline"; left: number }
  | { kind: "offline-counted" }
  | { kind: "back" };

export const BACK_NOTICE_MS = 8_000;

// The earliest by start time; the tracker's order breaks ties.
function earliest(items: readonly TrackedName[]): TrackedName | null {
  let best: TrackedName | null = null;
  for (const item of items) if (best === null || item.since < best.since) best = item;
  return best;
}

export function pageAlert(s: ViewState): PageAlert | null {
  if (s.stopped || !linkClaimed(s)) return null;
  const running = zelkInRuns(s);

  const warning = earliest(s.warnings);
  if (warning) {
    return { kind: "warning", key: warning.key, left: secondsUntil(s.now, warning.since + s.warningSeconds * 1000) };
  }
  if (!running) return null;

  const counted = earliest(s.counted);
  if (counted) return { kind: "counted", key: counted.key };

  if (s.checksStoppedSince !== null) {
    const left = secondsUntil(s.now, s.checksStoppedSince + s.reshareSeconds * 1000);
    return left > 0 && !s.checksStoppedCounted ? { kind: "sharing", left } : { kind: "sharing-counted" };
  }
  if (s.offlineSince !== null) {
    const left = secondsUntil(s.now, s.offlineSince + s.lostSeconds * 1000);
    return left > 0 ? { kind: "offline", left } : { kind: "offline-counted" };
  }
  // reconnectedAt is 0 until the first reconnection.
  if (s.reconnectedAt > 0 && s.now - s.reconnectedAt < BACK_NOTICE_MS) return { kind: "back" };
  return null;
}

// The window stays above others while a zelk in runs and a name or a stop is being counted down.
export function wantsOnTop(s: ViewState, alert: PageAlert | null): boolean {
  return zelkInRuns(s) && (alert?.kind === "warning" || alert?.kind === "sharing");
}
