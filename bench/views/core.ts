// The render benchmark itself, on whatever document it is given (happy-dom under node, or a real
// browser engine's page). Returns its figures as lines of text.
//  - one render with nothing changed (goal: under 0.2 ms per call);
//  - one render while the banner counts down a warning, a second later each call (goal: under
//    1 ms per call);
//  - document changes made by an idle render (goal: 0).
import { createPageRender } from "../../page/src/views/render";
import { blankViewState, type ViewState } from "../../page/src/views/state";

const NOW = 1_800_000_000_000;

function running(now: number, more: Partial<ViewState> = {}): ViewState {
  return {
    ...blankViewState(now),
    link: { createdAt: NOW - 60_000, expiresInSeconds: 600, storedClaimed: true },
    claimed: true,
    heard: true,
    reportSucceeded: true,
    settingsLoaded: true,
    readingsFresh: true,
    screenCount: 2,
    username: "sam",
    blocklist: ["netflix", "steam", "hulu", "twitch", "tiktok"],
    status: { state: "ok", reason: null },
    zelkIn: { id: "z1", endsAt: NOW + 3_600_000 },
    distractions: 1,
    studySites: ["khanacademy.org"],
    ...more,
  };
}

function stats(label: string, samples: number[], goal: string): string {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  return (
    `${label}: median ${at(0.5).toFixed(4)} ms, p95 ${at(0.95).toFixed(4)} ms, mean ${mean.toFixed(4)} ms ` +
    `per call, over ${s.length} batches of 1000 calls (goal: ${goal})`
  );
}

export function runRenderBench(document: Document, Observer: typeof MutationObserver): string[] {
  const lines: string[] = [];
  const draw = createPageRender(document, () => {});
  // Browsers coarsen their clocks (to 0.1 ms or 1 ms), so calls are timed in batches of 1000 and
  // each batch gives one per-call figure.
  const BATCH = 1000;
  const time = (batches: number, stateAt: (i: number) => ViewState): number[] => {
    const samples: number[] = [];
    for (let b = 0; b < batches; b++) {
      const states = Array.from({ length: BATCH }, (_, i) => stateAt(b * BATCH + i));
      const t0 = performance.now();
      for (const state of states) draw(state);
      samples.push((performance.now() - t0) / BATCH);
    }
    return samples;
  };
  const countdown = (i: number) => running(NOW + (i % 5) * 1000, { warnings: [{ key: "netflix", since: NOW }] });

  // Warm up both paths.
  const idle = running(NOW);
  for (let i = 0; i < 500; i++) draw(countdown(i));
  draw(idle);

  lines.push(stats("render, nothing changed", time(50, () => idle), "under 0.2 ms"));
  lines.push(stats("render, banner counting down", time(50, countdown), "under 1 ms"));

  const observe = (): MutationObserver => {
    const o = new Observer(() => {});
    o.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    return o;
  };
  draw(idle);
  let o = observe();
  for (let i = 0; i < 100; i++) draw(idle);
  lines.push(`DOM mutations over 100 idle renders: ${o.takeRecords().length} (goal: 0)`);
  o.disconnect();
  o = observe();
  for (let i = 0; i < 5; i++) draw(countdown(i));
  lines.push(`DOM mutation records per countdown render: ${(o.takeRecords().length / 5).toFixed(1)}`);
  o.disconnect();
  return lines;
}
