// Snapshot pictures during a zelk in: every screen every few seconds into a short memory, and the
// pictures from 5 seconds before to 5 seconds after a moment worth keeping into the store, one
// save at a time, each extending the zelk in's fingerprint chain once it is written.

import {
  SAVE_FAILED_PREFIX,
  SnapshotNumberTaken,
  appendSnapshot,
  chainForSaving,
  currentChain,
  setSnapshotError,
  type ChainHooks,
  type ChainState,
  type SnapshotStore,
} from "./store";
import type { ScreenPicture } from "../types";
import type { JpegEncoder } from "./jpeg";

export const DEFAULT_KEEP_MS = 30_000;
export const MARGIN_MS = 5000;
export const DEFAULT_PICTURE_EVERY_MS = 2000;
export const DUPLICATE_TEXT =
  "Couldn’t keep a snapshot: one with the same number was already stored. The stored snapshots are read again before the next one is kept.";

export interface SnapshotPicture {
  jpeg: Uint8Array;
}

export interface MemoryEntry {
  /** When the picture was taken, laptop clock. */
  t: number;
  /** The screen's position in the screen list, from 0. */
  screen: number;
  picture: SnapshotPicture;
  /** Whether it has been handed to saving. */
  saved: boolean;
}

/** The pictures of the last `keepMs`, and which of them are to be saved. */
export class SnapshotMemory {
  kept: MemoryEntry[] = [];
  saveUntil = -Infinity;
  keepMs = DEFAULT_KEEP_MS;
  readonly marginMs = MARGIN_MS;

  /** Keeps a new picture; returns it when it falls in a marked stretch and is to be saved. */
  add(t: number, screen: number, picture: SnapshotPicture): MemoryEntry[] {
    const entry: MemoryEntry = { t, screen, picture, saved: t <= this.saveUntil };
    this.kept.push(entry);
    const oldest = t - this.keepMs;
    if (this.kept[0].t < oldest) this.kept = this.kept.filter((e) => e.t >= oldest);
    return entry.saved ? [entry] : [];
  }

  /** A moment worth keeping at `m`: the pictures from `m` − margin on, and those up to `m` + margin. */
  mark(m: number): MemoryEntry[] {
    this.saveUntil = m + this.marginMs;
    const from = m - this.marginMs;
    const marked: MemoryEntry[] = [];
    for (const entry of this.kept) {
      if (!entry.saved && entry.t >= from) {
        entry.saved = true;
        marked.push(entry);
      }
    }
    return marked;
  }

  clear(): void {
    this.kept = [];
    this.saveUntil = -Infinity;
  }

  /** Only later pruning uses the new length. */
  keepFor(ms: number): void {
    this.keepMs = ms;
  }
}

export interface PictureEnv {
  zelkInRunning(now: number): boolean;
  /** `memoryEverySeconds` × 1000 of the settings, or null while it is missing. */
  everyMs(): number | null;
  encodeJpeg: JpegEncoder;
  memory: SnapshotMemory;
  saveSnapshots(entries: MemoryEntry[]): void;
}

/** Step 6 of the screen-reading job: one batch of pictures when it is due. */
export class PictureTaker {
  /** The time of the last batch; never reset, so a new zelk in waits out the interval too. */
  clock = 0;
  /** Per position, the last picture encoded and its JPEG: a screen the host sent as unchanged is
   * the same picture object again, and would encode to the same bytes. */
  private encoded: ({ picture: ScreenPicture; jpeg: Uint8Array } | undefined)[] = [];
  /** A batch is being encoded; the screen job does not wait for it, so a due batch meanwhile is
   * skipped rather than piled up behind it. */
  busy = false;

  constructor(private readonly env: PictureEnv) {}

  async takePictures(screens: ScreenPicture[], t: number): Promise<void> {
    if (this.busy || !this.env.zelkInRunning(t)) return;
    if (t - this.clock < (this.env.everyMs() ?? DEFAULT_PICTURE_EVERY_MS)) return;
    this.clock = t;
    this.busy = true;
    try {
      for (let position = 0; position < screens.length; position += 1) {
        const picture = screens[position];
        const last = this.encoded[position];
        const jpeg = last?.picture === picture ? last.jpeg : await this.env.encodeJpeg(picture);
        if (!jpeg) continue;
        this.encoded[position] = { picture, jpeg };
        this.env.saveSnapshots(this.env.memory.add(t, position, { jpeg }));
      }
    } finally {
      this.busy = false;
    }
  }
}

export interface SaverEnv {
  /** The held running zelk in's id, or null. */
  heldZelkInId(): string | null;
  /** The current link's id, or null. */
  linkId(): string | null;
  serverOffset(): number;
  errorText(failure: unknown): string;
  chainHooks: ChainHooks;
  store: Pick<SnapshotStore, "putSnapshot" | "recordsOf">;
  /** The chain entries are written into; the page's `currentChain` unless a test says otherwise. */
  currentChain?(): ChainState | null;
}

/** `saveSnapshots` with its one queue: records are written, and chained, strictly in hand-over order. */
export class SnapshotSaver {
  private tail: Promise<void> = Promise.resolve();

  constructor(private readonly env: SaverEnv) {}

  /** Hands entries to the queue; entries refused here (no chain of this zelk in and link yet) are never saved. */
  saveSnapshots(entries: MemoryEntry[]): void {
    if (entries.length === 0) return;
    const held = this.env.heldZelkInId();
    const link = this.env.linkId();
    const taken = (this.env.currentChain ?? currentChain)();
    if (held === null || link === null || !taken || taken.zelkInId !== held || taken.linkId !== link) return;
    const batch = entries.slice();
    this.tail = this.tail.then(() => this.write(taken, batch));
  }

  /** Resolves once everything handed over so far has been handled. */
  settled(): Promise<void> {
    return this.tail;
  }

  private async write(taken: ChainState, entries: MemoryEntry[]): Promise<void> {
    const state = await chainForSaving(taken, this.env.chainHooks, this.env.store);
    if (!state) return;
    for (const entry of entries) {
      try {
        await appendSnapshot(
          state,
          { t: entry.t, at: entry.t + this.env.serverOffset(), screen: entry.screen, jpeg: entry.picture.jpeg },
          this.env.store,
        );
        setSnapshotError(null);
      } catch (e) {
        setSnapshotError(e instanceof SnapshotNumberTaken ? DUPLICATE_TEXT : SAVE_FAILED_PREFIX + this.env.errorText(e));
        // A chain that missed a stored record takes nothing more until it is read again.
        if (!state.intact) return;
      }
    }
  }
}
