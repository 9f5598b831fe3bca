// The page's beat in the real program while its window is hidden: how often the beat worker
// (the one the Ticker listens to) wakes the page in 10 s when told, after each beat, that the next
// job falls due a second later (the page's own jobs), against a page timer of 250 ms.
// Needs the program built with test hooks (build/bin/zelkin-laptop-test, or ZELKIN_BIN_DIR).
import { existsSync } from "node:fs";
import { join } from "node:path";
import { binDir, newProfile, startDesktop, startProgram } from "../../tests/harness/desktop";

const binary = join(binDir, "zelkin-laptop-test");
if (!existsSync(binary)) {
  console.log(`beat in a hidden window: skipped (no ${binary})`);
} else {
  const desktop = await startDesktop();
  const profile = newProfile();
  const program = await startProgram(desktop, { args: ["--hidden"], profile: profile.home });
  try {
    await program.pageReady(30_000);
    const counts = await program.eval<{ worker: number; timer: number; hidden: string }>(`
      const seconds = 10;
      let worker = 0, timer = 0;
      // Loaded the way the page loads it: the script fetched into a blob.
      const code = await (await fetch("beat.worker.js")).text();
      const w = new Worker(URL.createObjectURL(new Blob([code], { type: "text/javascript" })));
      w.onmessage = (e) => { worker++; w.postMessage(e.data + 1000); };
      w.postMessage(0);
      const t = setInterval(() => { timer++; }, 250);
      const hidden = document.visibilityState;
      const end = performance.now() + seconds * 1000;
      await new Promise((done) => { w.addEventListener("message", function check() {
        if (performance.now() >= end) { w.removeEventListener("message", check); done(); } }); });
      clearInterval(t); w.terminate();
      return { worker, timer, hidden };
    `);
    console.log(
      `beat in a ${counts.hidden} window over 10 s: worker ${counts.worker} beats (ideal 10, one a second), ` +
        `page timer ${counts.timer} beats`,
    );
  } finally {
    await program.stop();
    await desktop.stop();
    profile.remove();
  }
}
