// Small wording rules shared by the views.

// "<n> second", with "s" unless n is 1.
export function duration(n: number): string {
  return `${n} second${n === 1 ? "" : "s"}`;
}

// Whole seconds from now until a time, rounded up, never below 0.
export function secondsUntil(now: number, at: number): number {
  return Math.max(0, Math.ceil((at - now) / 1000));
}

// Minutes and two-digit seconds; the minutes are not limited to 59 (90 minutes read "90:00").
export function clock(totalSeconds: number): string {
  const s = Math.max(0, Math.floor(totalSeconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}
