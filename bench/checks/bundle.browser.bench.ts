// The bundle benchmark inside a browser engine; the figures go back to the runner.
import { benchBundles } from "./bundle.bench";

void benchBundles({ read: () => null })
  .catch((error) => [`failed: ${String(error)}`])
  .then((lines) => fetch("/result", { method: "POST", body: lines.join("\n") }));
