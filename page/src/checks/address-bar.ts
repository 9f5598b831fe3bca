// Reads the address bar of browser windows whose reading has no address: a picture of the window's
// top strip, read by OCR, gives an address that is remembered under the window's title, so later
// readings can fill it in. One read at a time; the same title at most once every 5 seconds.

import { addressFromText, isBrowserWindow } from "./matching";
import type { ComputerReading, WindowInfo } from "./types";

export const READ_AGAIN_MS = 5000;

export interface AddressEntry {
  url: string;
  // Laptop time at which the read ended.
  at: number;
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
  private reader: Promise<TextReading> | null = null;

  constructor(private readonly env: AddressBarEnv) {}

  // The address remembered for a title, when there is one.
  remembered(title: string): string | undefined {
    return this.memory.get(title)?.url;
  }

  // Windows of the reading that may be read: browser windows of other programs with a title,
  // whose address is missing or was read by this reader before.
  candidates(reading: ComputerReading): WindowInfo[] {
    return reading.windows.filter(
      (w) =>
        w.app !== reading.me &&
        w.title !== "" &&
        isBrowserWindow(w) &&
        (w.url === "" || this.memory.has(w.title)),
    );
  }

  // Looks at a reading taken at t and starts at most one read; the returned promise ends with that
  // read (callers in the reading job do not wait for it).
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
    return this.readTitle(due.title);
  }

  private async readTitle(title: string): Promise<void> {
    let url = "";
    try {
      url = await this.readOnce(title);
    } catch (error) {
      console.error("Reading the address bar failed", error);
    } finally {
      this.memory.set(title, { url, at: this.env.now() });
      this.inProgress = false;
    }
  }

  private async readOnce(title: string): Promise<string> {
    const reader = await this.textReader();
    const strip = await this.env.windowTop(title);
    if (!strip) return "";
    const prepared = await this.env.prepare(strip);
    if (!prepared) return "";
    return addressFromText(await reader.read(prepared));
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

// For each browser window of a reading as the host gave it (before the memory filled it in): the
// address the checks use and where it came from.
export function addressSources(
  reading: ComputerReading,
  remembered: (title: string) => string | undefined,
): { app: string; title: string; url: string; source: AddressSource }[] {
  return reading.windows
    .filter((w) => w.app !== reading.me && isBrowserWindow(w))
    .map((w) => {
      if (w.url !== "") return { app: w.app, title: w.title, url: w.url, source: "browser" as const };
      const url = remembered(w.title) ?? "";
      return { app: w.app, title: w.title, url, source: url ? ("ocr" as const) : ("none" as const) };
    });
}
