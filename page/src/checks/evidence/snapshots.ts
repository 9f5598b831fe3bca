// Snapshot pictures during a zelk in: every screen every few seconds into a short memory, and the
// pictures from 5 seconds before to 5 seconds after a moment worth keeping into the store, one
// save at a time, each extending the zelk in's fingerprint chain once it is written.

import {
  SAVE_FAILED_PREFIX,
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
/** Pictures held for a chain that must be re-read first: about 5 minutes of one screen. Beyond
 * that the oldest go, so a store that stays unreadable cannot fill the page's memory. */
export const MAX_HELD = 150;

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
  /** Pictures that reached the queue while their chain had to be re-read before taking any more;
   * written, before anything newer, once it has been. */
  private held: { zelkInId: string; linkId: string; entries: MemoryEntry[] } | null = null;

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

  /** How many pictures wait for their chain to be re-read. */
  heldCount(): number {
    return this.held?.entries.length ?? 0;
  }

  private hold(taken: ChainState, entries: MemoryEntry[]): void {
    this.held = { zelkInId: taken.zelkInId, linkId: taken.linkId, entries: entries.slice(-MAX_HELD) };
  }

  private async write(queuedWith: ChainState, entries: MemoryEntry[]): Promise<void> {
    // A chain of the same zelk in and link read again since this task was queued replaces the
    // one it was queued with.
    const now = (this.env.currentChain ?? currentChain)();
    const replaced = !queuedWith.intact && now && now.zelkInId === queuedWith.zelkInId && now.linkId === queuedWith.linkId;
    const taken = replaced ? now : queuedWith;
    const earlier = this.held;
    this.held = null;
    const sameChain = earlier !== null && earlier.zelkInId === taken.zelkInId && earlier.linkId === taken.linkId;
    const queue = sameChain ? [...earlier.entries, ...entries] : entries;
    let state = await chainForSaving(taken, this.env.chainHooks, this.env.store);
    if (!state) {
      this.hold(taken, queue);
      return;
    }
    let reread = false;
    for (let i = 0; i < queue.length; i += 1) {
      const entry = queue[i];
      try {
        await appendSnapshot(
          state,
          { t: entry.t, at: entry.t + this.env.serverOffset(), screen: entry.screen, jpeg: entry.picture.jpeg },
          this.env.store,
        );
        setSnapshotError(null);
        reread = false;
      } catch (e) {
        setSnapshotError(SAVE_FAILED_PREFIX + this.env.errorText(e));
        // A failed write leaves the chain as it was: the picture is skipped, the next goes on.
        if (state.intact) continue;
        // The chain missed a stored record (a number already taken): read the store again now, and
        // write this picture and the rest after it. Once per picture: one refused again is
        // skipped, and the rest wait for the next re-read.
        if (reread) {
          this.hold(state, queue.slice(i + 1));
          return;
        }
        const fresh = await chainForSaving(state, this.env.chainHooks, this.env.store, undefined, true);
        if (!fresh) {
          this.hold(state, queue.slice(i));
          return;
        }
        state = fresh;
        reread = true;
        i -= 1;
      }
    }
  }
}
