// Connects the checks (readings, warnings, counts, snapshots) to reporting.
import { plugChecks } from "./checks-port";

export function plugPageChecks(): void {
  plugChecks({});
}
