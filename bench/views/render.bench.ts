// Figures for the page's render, on the real markup in happy-dom (a slower document than the
// web view's, so these are upper bounds):
//  - one render with nothing changed (goal: under 0.2 ms per call);
//  - one render while the banner counts down a warning, one second later each call (goal: under
//    1 ms per call);
//  - document changes made by an idle render (goal: 0).
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { Window } from "happy-dom";
import { createPageRender } from "../../page/src/views/render";
import { blankViewState, type ViewState } from "../../page/src/views/state";

// run.mjs runs this from the repository's root.
const root = process.cwd();
const markup = readFileSync(join(root, "page", "index.html"), "utf8");
const body = (/<body[^>]*>([\s\S]*)<\/body>/.exec(markup)?.[1] ?? "").replace(/<script[\s\S]*?<\/script>/g, "");

const window = new Window();
const document = window.document as unknown as Document;
document.body.innerHTML = body;
// The render's own globals (HTMLInputElement and the like are only used as types).
let onTopCalls = 0;
const draw = createPageRender(document, () => onTopCalls++);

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

function stats(label: string, samples: number[], goal: string): void {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  console.log(
    `${label}: median ${at(0.5).toFixed(4)} ms, p95 ${at(0.95).toFixed(4)} ms, mean ${mean.toFixed(4)} ms ` +
      `over ${s.length} calls (goal: ${goal})`,
  );
}

function time(runs: number, stateAt: (i: number) => ViewState): number[] {
  const samples: number[] = [];
  for (let i = 0; i < runs; i++) {
    const state = stateAt(i);
    const t0 = performance.now();
    draw(state);
    samples.push(performance.now() - t0);
  }
  return samples;
}

// Warm up both paths.
const idle = running(NOW);
for (let i = 0; i < 500; i++) draw(running(NOW + (i % 2) * 1000, { warnings: [{ key: "netflix", since: NOW }] }));
draw(idle);

stats("render, nothing changed", time(5000, () => idle), "under 0.2 ms");

// The banner counting down: a warning that never settles, drawn once per (simulated) second.
const warningSince = NOW;
stats(
  "render, banner counting down",
  time(5000, (i) => running(NOW + (i % 5) * 1000, { warnings: [{ key: "netflix", since: warningSince }] })),
  "under 1 ms",
);

// Document changes made by an idle render.
draw(idle);
const observer = new window.MutationObserver(() => {});
observer.observe(document.body as never, { subtree: true, childList: true, attributes: true, characterData: true });
for (let i = 0; i < 100; i++) draw(idle);
const idleMutations = observer.takeRecords().length;
observer.disconnect();
console.log(`DOM mutations over 100 idle renders: ${idleMutations} (goal: 0)`);

// And while counting down, for comparison.
observer.observe(document.body as never, { subtree: true, childList: true, attributes: true, characterData: true });
for (let i = 0; i < 5; i++) draw(running(NOW + i * 1000, { warnings: [{ key: "netflix", since: NOW }] }));
console.log(`DOM mutations per countdown render: ${(observer.takeRecords().length / 5).toFixed(1)}`);
observer.disconnect();
void window.happyDOM.close();
