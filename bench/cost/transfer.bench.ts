// What one `screens` call costs end to end: the real program (hidden, not linked) asks for the
// screens pack in a loop from its own page, as the page does, and the CPU its host and web
// processes used is divided by the calls. The host's capture alone (zelkin-probe-bench, the same
// desktop) is printed beside it, so the rest is the bridge: WebKit moving the reply from the host
// to the page and the page reading it. On the cost benchmark's desktop, then with a full-screen
// photograph in front (the worst case for compressing the reply).
// TRANSFER_CALLS (default 120) calls a round; TRANSFER_ROUNDS (default 3) rounds.
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { busyDesktop, photoInFront, type BusyDesktop } from "../lib/desktop";
import { cpuSeconds, webProcess } from "../lib/procs";
import { binDir, newProfile, startDesktop, startProgram, type Desktop } from "../../tests/harness/desktop";

const calls = Math.max(10, Math.round(Number(process.env.TRANSFER_CALLS ?? 120) / 10) * 10);
const rounds = Number(process.env.TRANSFER_ROUNDS ?? 3);

function captureCpuMs(desktop: Desktop): number {
  const capture = spawnSync(join(binDir, "zelkin-probe-bench"), ["screens", "20"], { env: desktop.env, encoding: "utf8" });
  return Number(/median CPU\s+([0-9.]+) ms/.exec(capture.stdout)?.[1] ?? NaN);
}

const desktop = await startDesktop({ width: 1920, height: 1080 });
const profile = newProfile();
const program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
const shown: BusyDesktop[] = [];
try {
  shown.push(await busyDesktop(desktop));
  await program.pageReady(60_000);
  const host = program.process.pid!;
  const web = webProcess(host);
  if (!web) throw new Error("no web process found");
  // Let start-up settle.
  await new Promise((r) => setTimeout(r, 5_000));
  for (const scene of ["the cost benchmark's desktop", "a full-screen photograph"]) {
    if (scene !== "the cost benchmark's desktop") shown.push(await photoInFront(desktop, 1920, 1080));
    const captureMs = captureCpuMs(desktop);
    console.log(`one screens call on ${scene}, 1920x1080, ${calls} calls a round (capture alone: ${captureMs.toFixed(2)} ms CPU in the host):`);
    for (let round = 0; round < rounds; round++) {
      const [h0, w0, t0] = [cpuSeconds(host), cpuSeconds(web), Date.now()];
      let bytes = 0;
      let deflated = 0;
      // A few calls an evaluation: each must answer within the test channel's time limit.
      for (let done = 0; done < calls; done += 10) {
        const got = await program.eval<{ bytes: number; deflated: number }>(`
          const fetchBefore = window.fetch;
          let bytes = 0, deflated = 0;
          window.fetch = async function (...args) {
            const reply = await fetchBefore.apply(this, args);
            if (reply.headers.get("Content-Encoding") === "deflate" || reply.headers.get("X-Deflated-Segment")) deflated++;
            return reply;
          };
          try {
            for (let i = 0; i < 10; i++) bytes = (await window.__zelkinInvoke("screens", {})).byteLength;
          } finally {
            window.fetch = fetchBefore;
          }
          return { bytes, deflated };`);
        bytes = got.bytes;
        deflated += got.deflated;
      }
      const wall = (Date.now() - t0) / calls;
      const h = ((cpuSeconds(host) - h0) * 1000) / calls;
      const w = ((cpuSeconds(web) - w0) * 1000) / calls;
      console.log(`  round ${round + 1}: reply ${bytes} bytes, ${deflated} of ${calls} sent deflated; host ${h.toFixed(2)} ms CPU (bridge ≈ ${(h - captureMs).toFixed(2)}), ` +
                  `web process ${w.toFixed(2)} ms CPU, together ${(h + w).toFixed(2)} ms; wall ${wall.toFixed(1)} ms a call`);
    }
  }
} finally {
  await program.stop();
  for (const s of shown.reverse()) s.stop();
  await desktop.stop();
  profile.remove();
}
