// The laptop's latest report as the phone sees it, and a wait for one that matches, which on
// failure says the last report and the page's console lines.
import { waitFor, type Program } from "./desktop";
import type { Phone } from "./phone";

// The fields of a report that the checks fill in; tests add what they look at besides.
export interface CheckedReport {
  state: string;
  reason: string | null;
  zelk_in_id: string | null;
  distractions: number;
  reasons: string[];
  reported_at: string;
}

export interface ReportWaiter<R> {
  latest(): R | null;
  // A report sent at or after `since` (epoch ms) for which `want` holds.
  since(since: number, want: (r: R) => boolean, what: string, timeoutMs?: number): Promise<R>;
}

export function reportWaiter<R extends { reported_at: string }>(
  phone: Phone,
  program: () => Program | undefined,
  options: { timeoutMs?: number; intervalMs?: number } = {},
): ReportWaiter<R> {
  const latest = () => (phone("status").report as R | null) ?? null;
  return {
    latest,
    async since(since, want, what, timeoutMs = options.timeoutMs ?? 30_000) {
      let last: R | null = null;
      try {
        return await waitFor(what, () => {
          last = latest();
          return last && Date.parse(last.reported_at) >= since && want(last) ? last : null;
        }, timeoutMs, options.intervalMs ?? 250);
      } catch (error) {
        const watched = program();
        const console = watched ? watched.stdout.split("\n").slice(-15).join("\n") : "";
        throw new Error(`${(error as Error).message}; the last report: ${JSON.stringify(last)}\nthe page's console:\n${console}`);
      }
    },
  };
}
