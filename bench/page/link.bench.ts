// Figures for the reporting side's per-beat and per-second work under node:
//  - one beat of the Ticker with the three jobs registered (most beats start nothing);
//  - the status and a full report's arguments, as the periodic and cadence jobs compute them;
//  - parsing a settings reply with a 500-name distraction list;
//  - drawing the QR picture of a code (once per new code).
import { testPage, useChecks } from "../../page/src/link/test-page";
import { parseSettings } from "../../page/src/link/settings";
import { linkState, settingsState, zelkInState } from "../../page/src/link/state";
import { nudgeKey } from "../../page/src/link/status";
import { qrPicture } from "../../page/src/link/link";
import { Ticker } from "../../page/src/link/ticker";

function stats(label: string, samples: number[]): void {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q: number) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  const mean = s.reduce((a, b) => a + b, 0) / s.length;
  console.log(`${label}: median ${at(0.5).toFixed(4)} ms, p95 ${at(0.95).toFixed(4)} ms, mean ${mean.toFixed(4)} ms (${s.length} runs)`);
}

function time(runs: number, warm: number, f: () => void): number[] {
  const out: number[] = [];
  for (let i = 0; i < runs + warm; i++) {
    const t0 = performance.now();
    f();
    if (i >= warm) out.push(performance.now() - t0);
  }
  return out;
}

const now = Date.now();
linkState.current = {
  id: "l", code: "abcdef", secret: "s", createdAt: now, expiresInSeconds: 600, claimed: true, username: "ana",
};
linkState.claimed = true;
settingsState.loaded = true;
zelkInState.running = { id: "z", endsAt: now + 3_600_000 };
const tracked = Array.from({ length: 6 }, (_, i) => ({ key: `name ${i}`, phase: "warning" as const, since: now - i * 100 }));
const page = testPage();
useChecks(page, {
  readingHeld: () => true,
  lastReadingAt: () => Date.now() - 300,
  lastScreensAt: () => Date.now() - 300,
  screenCount: () => 2,
  keysSeparate: () => true,
  openList: () => Array.from({ length: 10 }, (_, i) => ({ name: `name ${i}`, site: i % 2 === 0 })),
  warnings: () => tracked,
  counted: () => [],
  countsRecord: () => ({ zelkInId: "z", distractions: 3, reasons: ["a", "b", "c"] }),
  chain: () => ({ zelkInId: "z", linkId: "l", count: 40, fingerprint: "ab".repeat(32) }),
  lastActiveAt: () => Date.now() - 2000,
  lastTypedAt: () => Date.now() - 9000,
});

let clock = 0;
const ticker = new Ticker(() => clock);
ticker.every(1000, () => undefined);
ticker.every(1000, () => undefined);
ticker.every(5000, () => undefined);
stats("Ticker beat (3 jobs)", time(20_000, 1_000, () => {
  clock += 250;
  ticker.tick();
  for (const j of ticker.jobs) j.running = false;
}));

stats("computeStatus", time(20_000, 1_000, () => void page.reporting.computeStatus()));
stats("report arguments + nudge key", time(20_000, 1_000, () => {
  const r = page.reporting.buildReport(linkState.current!);
  nudgeKey({ state: r.status.state, reason: r.status.reason, screens: r.screens, distractions: r.distractions,
    zelkInId: r.zelkInId, claimed: true, agreementNeeded: false });
}));

const reply = {
  blocklist: Array.from({ length: 500 }, (_, i) => ` Distraction Name ${i} `),
  apps: Array.from({ length: 100 }, (_, i) => ({ name: `App ${i}`, win: [`app${i}.exe`], mac: [`App ${i}`] })),
  sites: Array.from({ length: 200 }, (_, i) => `site${i}.example`),
  app_url: "https://zelk.in/download",
  change: { mode: "shadow", seconds: 10, percent: 10 },
  memory: { seconds: 30, every_seconds: 2 },
  settings: { warning_seconds: 5, lost_seconds: 60, reshare_seconds: 10, snapshot_seconds: 10, warning_allowance: 2 },
};
stats("parse settings (500 names, 100 apps, 200 sites)", time(2_000, 100, () => void parseSettings(reply)));

const qr: number[] = [];
for (let i = 0; i < 60; i++) {
  const t0 = performance.now();
  await qrPicture({ code: `K${i}Q2ZPXA`, secret: "ab".repeat(32) });
  if (i >= 10) qr.push(performance.now() - t0);
}
stats("QR picture of a code and its claim token (node encoder)", qr);
