// Start-up time (process start to the page's load event) and resident memory at rest of the
// host and its web processes. Prints figures; asserts nothing.
import { descendants, rssKiB } from "../lib/procs";
import { newProfile, startDesktop, startProgram } from "../../tests/harness/desktop";

const runs = Number(process.env.RUNS ?? 7);
const restSeconds = Number(process.env.REST_SECONDS ?? 20);

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const desktop = await startDesktop();
const profile = newProfile();
const startTimes: number[] = [];
try {
  for (let i = 0; i < runs; i++) {
    const spawnedAt = Date.now();
    const program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
    await program.pageReady(60000);
    const loadAt = await program.eval<number>("return performance.timeOrigin + performance.timing.loadEventEnd - performance.timing.navigationStart");
    startTimes.push(loadAt - spawnedAt);
    if (i === runs - 1) {
      await new Promise((r) => setTimeout(r, restSeconds * 1000));
      const host = rssKiB(program.process.pid!);
      console.log(`resident memory after ${restSeconds} s at rest (hidden window, page running):`);
      console.log(`  host (zelkin-laptop)        ${(host / 1024).toFixed(1)} MiB`);
      let total = host;
      for (const child of descendants(program.process.pid!)) {
        const kib = rssKiB(child.pid);
        total += kib;
        console.log(`  ${child.name.padEnd(26)} ${(kib / 1024).toFixed(1)} MiB`);
      }
      console.log(`  total                       ${(total / 1024).toFixed(1)} MiB`);
    }
    await program.stop();
  }
  console.log(`process start to the page's load event over ${runs} starts (first one with an empty profile):`);
  console.log(`  median ${median(startTimes)} ms, min ${Math.min(...startTimes)} ms, max ${Math.max(...startTimes)} ms, first ${startTimes[0]} ms`);
} finally {
  await desktop.stop();
  profile.remove();
}
