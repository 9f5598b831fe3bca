// Page entry point. The start-up steps live in the link module; this file only starts them.
import { appVersion } from "./host";

async function start(): Promise<void> {
  const version = await appVersion();
  document.documentElement.dataset.hostVersion = version ?? "";
}

void start();
