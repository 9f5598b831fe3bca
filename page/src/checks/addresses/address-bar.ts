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

// A rectangle of a picture, in its pixels.
export interface Area {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Where the address lay in a window's strip of a given size.
export interface StripArea extends Area {
  stripWidth: number;
  stripHeight: number;
}

export interface AddressEntry {
  url: string;
  // Laptop time at which the read ended.
  at: number;
  // Set when `url` is empty.
  why?: EmptyReadWhy;
  // The strip's address-bar area, found by the last read that gave the address: the next read of
  // the title reads only that, while the strip keeps its size.
  area?: StripArea;
}

// A picture of the window's top strip: its RGBA pixels, as the host gave them.
export interface StripPicture {
  width: number;
  height: number;
  rgba: Uint8Array;
}

export interface PreparedPicture {
  // What the OCR engine reads: the strip's pixels with the area and size to read (ocr-picture.ts).
  bytes: Uint8Array;
  width: number;
  height: number;
  // The part of the strip it shows (the whole strip unless an area was asked for).
  from?: Area;
}

export interface TextLine {
  text: string;
  // Where the line lies in the prepared picture.
  box: Area;
}

export interface ReadText {
  text: string;
  lines: TextLine[];
}

export interface TextReading {
  read(picture: PreparedPicture): Promise<string>;
  // The text with its lines, where the reader can tell them.
  readLines?(picture: PreparedPicture): Promise<ReadText>;
  // Ends the engine (a stuck one); the next read makes a new reader.
  stop?(): void;
}

export interface AddressBarEnv {
  now(): number;
  // The host's `window_top` for that title: its first picture, or none.
  windowTop(title: string): Promise<StripPicture | undefined>;
  // The picture (or only its given area) made ready for reading, or none.
  prepare(picture: StripPicture, area?: Area): Promise<PreparedPicture | undefined>;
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
    const known = this.memory.get(title)?.area;
    const area = known && known.stripWidth === strip.width && known.stripHeight === strip.height ? known : undefined;
    const prepared = await this.env.prepare(strip, area);
    if (!prepared) return { url: "", why: "no picture" };
    const reading = reader.readLines
      ? reader.readLines(prepared)
      : reader.read(prepared).then((text) => ({ text, lines: [] }));
    const read = await within(reading, OCR_LIMIT_MS, "the OCR engine").catch((error: unknown) => {
      // A stuck engine (its worker killed, say) is ended; the next read starts a new one.
      if (error instanceof TooLate && this.reader === making) {
        this.reader = null;
        reader.stop?.();
      }
      throw error;
    });
    const url = addressFromText(read.text);
    if (!url) return { url, why: "no address in the text" };
    // An area that still gives the address is kept; a whole strip's read finds it.
    const found = area ?? addressArea(url, read.lines, prepared, strip);
    return found ? { url, area: found } : { url };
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

// The line's height is added around the address's line above and below, and twice that to its
// left; the area runs to the strip's right edge, where a longer address would go.
export const AREA_MARGIN_LINES = 1;

// The strip's area that holds the address: the line of the read that gives the address's host,
// with a margin, in the strip's pixels. None when no line gives it.
export function addressArea(url: string, lines: TextLine[], prepared: PreparedPicture, strip: StripPicture): StripArea | undefined {
  const host = url.split("/")[0];
  const line = lines.find((l) => addressFromText(l.text.replace(/\s+/g, " ")).split("/")[0] === host);
  if (!line) return undefined;
  const from = prepared.from ?? { x: 0, y: 0, width: strip.width, height: strip.height };
  const scale = from.width / prepared.width;
  const top = from.y + line.box.y * scale;
  const left = from.x + line.box.x * scale;
  const height = line.box.height * scale;
  const margin = height * AREA_MARGIN_LINES;
  const y = Math.max(0, Math.floor(top - margin));
  const x = Math.max(0, Math.floor(left - 2 * margin));
  const bottom = Math.min(strip.height, Math.ceil(top + height + margin));
  if (bottom <= y || x >= strip.width) return undefined;
  return { x, y, width: strip.width - x, height: bottom - y, stripWidth: strip.width, stripHeight: strip.height };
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
