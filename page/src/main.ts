// Page entry point: error reporting first, then the start-up.
import { startErrorReporting } from "../link/error-reporting";
import { linkState } from "../link/state";
import { startPage } from "../link/startup";
import { plugPageChecks } from "../link/plug-checks";
import { installPageRender } from "./views";
import { appVersion } from "./host";

startErrorReporting();

async function start(): Promise<void> {
  const version = await appVersion();
  linkState.version = typeof version === "string" ? version : null;
  plugPageChecks();
  installPageRender();
  await startPage(new URL("beat.worker.js", import.meta.url));
}

void start();
