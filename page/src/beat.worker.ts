// The page's beat. Workers keep their timers when the page is hidden, where the page's own timers
// are throttled. The worker posts a beat's time only at the beats where the page said a job is due.
import { BeatSleeper } from "./link/beat-sleeper";

const scope = self as unknown as Worker;
const sleeper = new BeatSleeper((beat) => scope.postMessage(beat), {
  now: () => Date.now(),
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
});
scope.onmessage = (e: MessageEvent) => sleeper.wakeFor(typeof e.data === "number" ? e.data : null);
