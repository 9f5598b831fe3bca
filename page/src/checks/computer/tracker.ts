// Warnings and counted distractions, one item per name. A Map keeps insertion order: replacing an
// item keeps its key's place, and a key removed and found again goes last.

export type Phase = "warning" | "counted";

export interface TrackerItem {
  readonly key: string;
  readonly phase: Phase;
  readonly since: number;
}

export type SettleResult = "cleared" | "counted" | "still_warning";

// A warning has to last this long before closing it uses one unit of the allowance, so a title
// that only flickers past costs nothing.
export const ALLOWANCE_MIN_MS = 2000;

export class WarningTracker {
  readonly items = new Map<string, TrackerItem>();
  // Warnings of the running zelk in closed in time after lasting at least ALLOWANCE_MIN_MS.
  used = 0;

  found(key: string, now: number): void {
    if (!this.items.has(key)) this.items.set(key, { key, phase: "warning", since: now });
  }

  due(now: number, warningMs: number): TrackerItem[] {
    return this.warnings().filter((item) => now - item.since >= warningMs);
  }

  settle(key: string, stillFound: boolean, running: boolean, now: number): SettleResult {
    const item = this.items.get(key);
    if (!item || item.phase === "counted") return "cleared";
    if (stillFound && running) {
      this.items.set(key, { key, phase: "counted", since: item.since });
      return "counted";
    }
    if (stillFound) {
      // Before a zelk in a warning restarts each period and never counts.
      this.items.set(key, { key, phase: "warning", since: now });
      return "still_warning";
    }
    this.items.delete(key);
    if (running && now - item.since >= ALLOWANCE_MIN_MS) this.used += 1;
    return "cleared";
  }

  count(key: string, now: number): void {
    this.items.set(key, { key, phase: "counted", since: now });
  }

  gone(key: string): void {
    if (this.items.get(key)?.phase === "counted") this.items.delete(key);
  }

  clear(): void {
    this.items.clear();
  }

  has(key: string): boolean {
    return this.items.has(key);
  }

  // By `since`, earliest first; equal times keep the map's order (the sort is stable).
  list(): TrackerItem[] {
    return [...this.items.values()].sort((a, b) => a.since - b.since);
  }

  counted(): TrackerItem[] {
    return this.list().filter((item) => item.phase === "counted");
  }

  warnings(): TrackerItem[] {
    return this.list().filter((item) => item.phase === "warning");
  }
}
