// The program's answer to "why isn't my browser seen?": for each browser window of the latest
// reading, the address the checks use and where it came from. The host asks for it on behalf of
// the user's own diagnostic tool (zelkin-probe addresses); it is never logged or sent anywhere.

import { type AddressReaderView, type AddressSourceRow, addressSources } from "./address-bar";
import { BROWSER_APPS } from "../computer/matching";
import type { ComputerReading } from "../types";

export interface BrowserAddresses {
  // False while the checks do not read the laptop (no zelk in runs): then `windows` is empty.
  reading: boolean;
  // The programs whose windows count as browser windows even without an address.
  browserApps: string[];
  windows: AddressSourceRow[];
}

export function browserAddresses(
  hostReading: ComputerReading | null,
  reader: AddressReaderView,
  now: number,
): BrowserAddresses {
  return {
    reading: hostReading !== null,
    browserApps: [...BROWSER_APPS].sort(),
    windows: hostReading ? addressSources(hostReading, reader, now) : [],
  };
}

// The name under which the host finds the answer in the page: a function giving it as JSON text.
export const DIAGNOSTICS_FUNCTION = "zelkinBrowserAddresses";

export function exposeDiagnostics(target: object, answer: () => BrowserAddresses): void {
  Object.defineProperty(target, DIAGNOSTICS_FUNCTION, { value: () => JSON.stringify(answer()), configurable: true });
}
