// Page entry point: error reporting first, then the start-up (page.ts builds every part).
import { appVersion } from "./host";
import { startErrorReporting } from "./link/error-reporting";
import { linkState } from "./link/state";
import { startPage } from "./page";

startErrorReporting();

async function start(): Promise<void> {
  const version = await appVersion();
  linkState.version = typeof version === "string" ? version : null;
  await startPage(new URL("beat.worker.js", import.meta.url));
}

void start();
