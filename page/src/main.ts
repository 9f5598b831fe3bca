// Page entry point: error reporting first, then the start-up.
import { startErrorReporting } from "../link/error-reporting";
import { basicRender } from "../link/basic-render";
import { linkState } from "../link/state";
import { setRenderer } from "../link/render-hook";
import { startPage } from "../link/startup";
import { plugPageChecks } from "../link/plug-checks";
import { appVersion } from "./host";

startErrorReporting();

async function start(): Promise<void> {
  const version = await appVersion();
  linkState.version = typeof version === "string" ? version : null;
  plugPageChecks();
  setRenderer(() => basicRender());
  await startPage(new URL("beat.worker.js", import.meta.url));
}

if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => void start(), { once: true });
} else {
  void start();
}
