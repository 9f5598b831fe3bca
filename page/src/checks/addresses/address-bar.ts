// Reads the address bar of browser windows whose reading has no address: a picture of the window's
// top strip, read by OCR, gives an address that is remembered under the window's title, so later
// readings can fill it in. One read at a time; the same title at most once every 5 seconds.

import { addressFromText, isBrowserWindow } from "../computer/matching";
import type { ComputerReading, WindowInfo } from "../types";

export const READ_AGAIN_MS = 5000;
// How long a window picture and an OCR read (with the engine's start) may take: the host or the
// engine's worker may never answer, and one read at a time must not become none for good.
export const WINDOW_TOP_LIMIT_MS = 10_000;
export const OCR_LIMIT_MS = 30_000;

class TooLate extends Error {
  constructor(what: string, ms: number) {
    super(`${what} did not answer within ${ms / 1000} s`);
    this.name = "TooLate";
  }
}

// The answer, or a TooLate rejection once `ms` have passed without one.
function within<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => (timer = setTimeout(() => reject(new TooLate(what, ms)), ms)));
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

// Why a read gave no address, for the diagnostics.
export type EmptyReadWhy = "no picture" | "no address in the text" | "reading failed";

export interface AddressEntry {
  url: string;
  // Laptop time at which the read ended.
  at: number;
  // Set when `url` is empty.
  why?: EmptyReadWhy;
}

// A picture of the window's top strip, as the page can draw it.
export interface StripPicture {
  width: number;
  height: number;
  image: CanvasImageSource;
}

export interface PreparedPicture {
  png: Uint8Array;
  width: number;
  height: number;
}

export interface TextReading {
  read(picture: PreparedPicture): Promise<string>;
  // Ends the engine (a stuck one); the next read makes a new reader.
  stop?(): void;
}

export interface AddressBarEnv {
  now(): number;
  // The host's `window_top` for that title: its first picture, or none.
  windowTop(title: string): Promise<StripPicture | undefined>;
  // The picture made ready for reading, or none when there is no drawing surface.
  prepare(picture: StripPicture): Promise<PreparedPicture | undefined>;
  // Loads the OCR engine's code and makes the reader; called at the first read only.
  makeReader(): Promise<TextReading>;
}

// Where a window's address comes from, for the diagnostics.
export type AddressSource = "browser" | "ocr" | "none";

export class AddressBarReader {
  readonly memory = new Map<string, AddressEntry>();
  inProgress = false;
  // The title being read while a read runs.
  readingTitle: string | null = null;
  private reader: Promise<TextReading> | null = null;

  constructor(private readonly env: AddressBarEnv) {}

  // The address remembered for a title, when there is one.
  remembered(title: string): string | undefined {
    return this.memory.get(title)?.url;
  }

  // Windows of the reading that may be read: browser windows of other programs with a title, whose
  // browser gave no address. One whose browser gives its address needs no picture, whatever this
  // reader once read under its title: the memory only ever fills empty addresses.
  candidates(reading: ComputerReading): WindowInfo[] {
    return reading.windows.filter((w) => w.app !== reading.me && w.title !== "" && isBrowserWindow(w) && w.url === "");
  }

  // Looks at a reading taken at t, as the host gave it (before the memory filled its addresses),
  // and starts at most one read; the returned promise ends with that read (callers in the reading
  // job do not wait for it).
  offer(reading: ComputerReading, t: number): Promise<void> {
    if (this.inProgress) return Promise.resolve();
    const candidates = this.candidates(reading);
    const titles = new Set(candidates.map((w) => w.title));
    for (const title of [...this.memory.keys()]) if (!titles.has(title)) this.memory.delete(title);
    const due = candidates.find((w) => {
      const entry = this.memory.get(w.title);
      return entry === undefined || t - entry.at >= READ_AGAIN_MS;
    });
    if (!due) return Promise.resolve();
    this.inProgress = true;
    this.readingTitle = due.title;
    return this.readTitle(due.title);
  }

  private async readTitle(title: string): Promise<void> {
    let entry: Omit<AddressEntry, "at"> = { url: "", why: "reading failed" };
    try {
      entry = await this.readOnce(title);
    } catch (error) {
      console.error("Reading the address bar failed", error);
    } finally {
      this.memory.set(title, { ...entry, at: this.env.now() });
      this.inProgress = false;
      this.readingTitle = null;
    }
  }

  private async readOnce(title: string): Promise<Omit<AddressEntry, "at">> {
    const making = this.textReader();
    const reader = await within(making, OCR_LIMIT_MS, "the OCR engine").catch((error: unknown) => {
      if (error instanceof TooLate && this.reader === making) this.reader = null;
      throw error;
    });
    // A window picture that does not come is no picture, as for a window that has gone.
    const strip = await within(this.env.windowTop(title), WINDOW_TOP_LIMIT_MS, "window_top").catch((error: unknown) => {
      if (error instanceof TooLate) return undefined;
      throw error;
    });
    if (!strip) return { url: "", why: "no picture" };
    const prepared = await this.env.prepare(strip);
    if (!prepared) return { url: "", why: "no picture" };
    const text = await within(reader.read(prepared), OCR_LIMIT_MS, "the OCR engine").catch((error: unknown) => {
      // A stuck engine (its worker killed, say) is ended; the next read starts a new one.
      if (error instanceof TooLate && this.reader === making) {
        this.reader = null;
        reader.stop?.();
      }
      throw error;
    });
    const url = addressFromText(text);
    return url ? { url } : { url, why: "no address in the text" };
  }

  // The reader is made once; a failed making is tried again at the next read.
  private textReader(): Promise<TextReading> {
    if (!this.reader) {
      this.reader = this.env.makeReader();
      this.reader.catch(() => {
        this.reader = null;
      });
    }
    return this.reader;
  }
}

// Why a browser window has no address.
export type NoAddressWhy = EmptyReadWhy | "no title" | "not read yet" | "reading now";

export interface AddressSourceRow {
  app: string;
  title: string;
  url: string;
  source: AddressSource;
  // Empty unless `source` is "none".
  why: NoAddressWhy | "";
  // How long ago the address bar was last read, for windows read by OCR; null when never.
  readAgoMs: number | null;
}

// What the diagnostics read of the address-bar reader.
export type AddressReaderView = Pick<AddressBarReader, "memory" | "readingTitle">;

// For each browser window of a reading as the host gave it (before the memory filled it in): the
// address the checks use, where it came from, and why there is none.
export function addressSources(reading: ComputerReading, reader: AddressReaderView, now: number): AddressSourceRow[] {
  return reading.windows
    .filter((w) => w.app !== reading.me && isBrowserWindow(w))
    .map((w) => {
      const row = { app: w.app, title: w.title };
      if (w.url !== "") return { ...row, url: w.url, source: "browser", why: "", readAgoMs: null };
      const entry = reader.memory.get(w.title);
      const readAgoMs = entry ? Math.max(0, now - entry.at) : null;
      if (entry?.url) return { ...row, url: entry.url, source: "ocr", why: "", readAgoMs };
      let why: NoAddressWhy;
      if (w.title === "") why = "no title";
      else if (reader.readingTitle === w.title) why = "reading now";
      else why = entry ? (entry.why ?? "no address in the text") : "not read yet";
      return { ...row, url: "", source: "none", why, readAgoMs };
    });
}
