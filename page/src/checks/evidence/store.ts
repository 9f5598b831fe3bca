// Saved snapshots in the page's IndexedDB database, and the fingerprint chain of the running
// zelk in that those records feed.

import { FingerprintChain, sha256 } from "./chain";

export const DB_NAME = "zelkin-screen";
export const DB_VERSION = 1;
export const STORE_NAME = "snapshots";
export const INDEX_BY_TIME = "byTime";
export const INDEX_BY_ZELK_IN = "byZelkIn";
/** Saved snapshots are kept for 2 days. */
export const RETENTION_MS = 172_800_000;
/** How long a chain that could not be re-read waits before saving tries to re-read it again. */
export const REBUILD_RETRY_MS = 30_000;

export const OPEN_FAILED_TEXT = "Could not open the snapshot storage.";
export const TRANSACTION_FAILED_TEXT = "Snapshot storage error.";
export const TRANSACTION_ABORTED_TEXT = "Snapshot storage was full or blocked.";
export const SAVE_FAILED_PREFIX = "Couldn’t keep a snapshot (is the laptop’s storage full?): ";
export const READ_FAILED_PREFIX = "Couldn’t read the stored snapshots: ";

/** A JPEG as stored: a Blob typed "image/jpeg", or raw bytes (records written before Blobs were). */
export type JpegData = Blob | ArrayBuffer | Uint8Array;
export const JPEG_TYPE = "image/jpeg";
/** How many records a walk reads at a time: memory holds a few pictures, however many are stored. */
export const WALK_PAGE = 4;

/**
 * A record with the same key is already stored, so the new picture was refused (records are never
 * replaced). The chain that tried to write it missed that record.
 */
export class SnapshotNumberTaken extends Error {
  constructor(readonly seq: number) {
    super(`A snapshot numbered ${seq} is already stored.`);
    this.name = "SnapshotNumberTaken";
  }
}

function isConstraintError(e: unknown): boolean {
  return typeof e === "object" && e !== null && (e as { name?: unknown }).name === "ConstraintError";
}

export interface SnapshotRecord {
  zelkInId: string;
  linkId: string;
  /** Place in the chain of this zelk in and link: 0, 1, 2, … */
  seq: number;
  /** When the picture was taken, laptop clock, ms since the epoch. */
  t: number;
  /** The same moment on the backend's clock; absent in records written before it was kept. */
  at?: number;
  screen: number;
  jpeg: JpegData;
}

export interface StorageSummary {
  count: number;
  bytes: number;
}

export async function jpegBytes(jpeg: JpegData): Promise<Uint8Array<ArrayBuffer>> {
  if (jpeg instanceof Uint8Array) {
    // Digesting needs bytes on an ordinary buffer; a shared one is copied.
    return jpeg.buffer instanceof ArrayBuffer ? (jpeg as Uint8Array<ArrayBuffer>) : new Uint8Array(jpeg);
  }
  if (jpeg instanceof ArrayBuffer) return new Uint8Array(jpeg);
  if (jpeg instanceof Blob) return new Uint8Array(await jpeg.arrayBuffer());
  throw new TypeError("A stored snapshot holds no picture.");
}

/** The picture as it is stored: a Blob typed "image/jpeg", which the storage may keep as a file. */
export function jpegBlob(jpeg: JpegData): Blob {
  if (jpeg instanceof Blob && jpeg.type === JPEG_TYPE) return jpeg;
  return new Blob([jpeg as BlobPart], { type: JPEG_TYPE });
}

export function jpegSize(jpeg: JpegData | undefined): number {
  if (jpeg instanceof Blob) return jpeg.size;
  if (jpeg instanceof ArrayBuffer || jpeg instanceof Uint8Array) return jpeg.byteLength;
  return 0;
}

function failure(e: unknown, fallback: string): unknown {
  return e ?? new Error(fallback);
}

export class SnapshotStore {
  // One connection for every operation; a failed or closed one is forgotten so the next
  // operation opens again.
  private opening: Promise<IDBDatabase> | null = null;

  /** `factory` defaults to the page's own IndexedDB, looked up at the first open. */
  constructor(private readonly factory?: IDBFactory) {}

  private connection(): Promise<IDBDatabase> {
    if (this.opening) return this.opening;
    const opening = this.openDatabase();
    this.opening = opening;
    const forget = () => {
      if (this.opening === opening) this.opening = null;
    };
    opening.then(
      (db) => {
        // Another copy of the page asking for a newer version, or the browser closing the
        // database under us: let go, and open afresh next time.
        db.onversionchange = () => {
          db.close();
          forget();
        };
        db.onclose = forget;
      },
      forget,
    );
    return opening;
  }

  private openDatabase(): Promise<IDBDatabase> {
    return new Promise<IDBDatabase>((resolve, reject) => {
      let request: IDBOpenDBRequest;
      try {
        const factory = this.factory ?? globalThis.indexedDB;
        if (!factory) throw new Error(OPEN_FAILED_TEXT);
        request = factory.open(DB_NAME, DB_VERSION);
      } catch (e) {
        reject(failure(e, OPEN_FAILED_TEXT));
        return;
      }
      request.onupgradeneeded = () => {
        const store = request.result.createObjectStore(STORE_NAME, { keyPath: ["zelkInId", "linkId", "seq"] });
        store.createIndex(INDEX_BY_TIME, "t", { unique: false });
        store.createIndex(INDEX_BY_ZELK_IN, "zelkInId", { unique: false });
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(failure(request.error, OPEN_FAILED_TEXT));
    });
  }

  /**
   * Runs `work` in one transaction and resolves with its result once the transaction has
   * completed; writes use strict durability, so completion means the data is on disk.
   */
  private async transact<T>(mode: IDBTransactionMode, work: (store: IDBObjectStore) => () => T): Promise<T> {
    const opening = this.connection();
    const db = await opening;
    return new Promise<T>((resolve, reject) => {
      let tx: IDBTransaction;
      try {
        tx = mode === "readwrite" ? db.transaction(STORE_NAME, mode, { durability: "strict" }) : db.transaction(STORE_NAME, mode);
      } catch (e) {
        // Most likely a connection closed under us; the next operation opens again.
        if (this.opening === opening) this.opening = null;
        reject(failure(e, TRANSACTION_FAILED_TEXT));
        return;
      }
      let result: () => T = () => undefined as T;
      tx.oncomplete = () => resolve(result());
      tx.onerror = (event) => {
        const source = event.target as { error?: DOMException | null } | null;
        reject(failure(source?.error ?? tx.error, TRANSACTION_FAILED_TEXT));
      };
      tx.onabort = () => reject(failure(tx.error, TRANSACTION_ABORTED_TEXT));
      try {
        result = work(tx.objectStore(STORE_NAME));
      } catch (e) {
        reject(failure(e, TRANSACTION_FAILED_TEXT));
        try {
          tx.abort();
        } catch {
          // already finished
        }
      }
    });
  }

  /**
   * Stores one record under its key. Records are only ever added: a record whose key is
   * already stored is refused (a ConstraintError) rather than replaced, since a chained
   * picture that silently changed would make the announced fingerprint unprovable.
   */
  putSnapshot(record: SnapshotRecord): Promise<void> {
    const stored: SnapshotRecord = {
      zelkInId: record.zelkInId,
      linkId: record.linkId,
      seq: record.seq,
      t: record.t,
      screen: record.screen,
      jpeg: jpegBlob(record.jpeg),
    };
    if (record.at !== undefined) stored.at = record.at;
    return this.transact("readwrite", (store) => {
      store.add(stored);
      return () => undefined;
    });
  }

  /**
   * The records of one zelk in and link in `seq` order, read a few at a time (each few in a
   * transaction of its own), so a walk over hours of pictures holds only a few of them at once.
   * Records written during the walk with a higher number are met too.
   */
  async *recordsOf(zelkInId: string, linkId: string): AsyncGenerator<SnapshotRecord> {
    // The key is [zelkInId, linkId, seq]: every key of this zelk in and link lies above the
    // two-part prefix and below the same prefix with an array, which sorts after every number.
    let lower: IDBValidKey = [zelkInId, linkId];
    const upper: IDBValidKey = [zelkInId, linkId, []];
    for (;;) {
      const range = IDBKeyRange.bound(lower, upper, true, true);
      const page = await this.transact("readonly", (store) => {
        const request = store.getAll(range, WALK_PAGE);
        return () => request.result as SnapshotRecord[];
      });
      for (const record of page) yield record;
      if (page.length < WALK_PAGE) return;
      const last = page[page.length - 1];
      lower = [last.zelkInId, last.linkId, last.seq];
    }
  }

  /** Every record of a zelk in, by `linkId` (character codes), then by `seq`; all at once, so for
   * looking at a few records only (the chain and disputes walk with `recordsOf`). */
  async snapshotsOf(zelkInId: string): Promise<SnapshotRecord[]> {
    const records = await this.transact("readonly", (store) => {
      const request = store.index(INDEX_BY_ZELK_IN).getAll(IDBKeyRange.only(zelkInId));
      return () => request.result as SnapshotRecord[];
    });
    return records.sort((a, b) => (a.linkId < b.linkId ? -1 : a.linkId > b.linkId ? 1 : a.seq - b.seq));
  }

  /** Deletes every record taken strictly more than 2 days before `now`; returns how many. */
  purgeOld(now: number = Date.now()): Promise<number> {
    return this.transact("readwrite", (store) => {
      let deleted = 0;
      const cursorRequest = store.index(INDEX_BY_TIME).openCursor(IDBKeyRange.upperBound(now - RETENTION_MS, true));
      cursorRequest.onsuccess = () => {
        const cursor = cursorRequest.result;
        if (!cursor) return;
        cursor.delete();
        deleted += 1;
        cursor.continue();
      };
      return () => deleted;
    });
  }

  /** The number of stored records and the total size of their pictures in bytes. */
  storageSummary(): Promise<StorageSummary> {
    return this.transact("readonly", (store) => {
      const summary: StorageSummary = { count: 0, bytes: 0 };
      const cursorRequest = store.openCursor();
      cursorRequest.onsuccess = () => {
        const cursor = cursorRequest.result;
        if (!cursor) return;
        summary.count += 1;
        summary.bytes += jpegSize((cursor.value as Partial<SnapshotRecord>).jpeg);
        cursor.continue();
      };
      return () => summary;
    });
  }
}

/** The page's one snapshot store. */
export const snapshotStore = new SnapshotStore();

// ---------------------------------------------------------------------------------------------
// The chain of the running zelk in.

export interface ChainState {
  readonly zelkInId: string;
  readonly linkId: string;
  readonly chain: FingerprintChain;
  /**
   * Whether the chain covers every stored record of this zelk in and link. Only an intact
   * chain may be extended: extending one that missed stored records would announce a
   * fingerprint no bundle could ever reach. Cleared when a written record could not be
   * folded in.
   */
  intact: boolean;
  /** Added to the chain's count to number new records (see `nextSeq`). */
  readonly seqOffset: number;
}

export interface ChainHooks {
  /** Whether the held running zelk in still has this id. */
  isHeld(zelkInId: string): boolean;
  /** The user-facing text of a failure. */
  errorText(failure: unknown): string;
}

type RecordSource = Pick<SnapshotStore, "recordsOf">;
type RecordSink = Pick<SnapshotStore, "putSnapshot">;

/** One picture to be written into a chain. */
export interface NewSnapshot {
  /** When it was taken, laptop clock. */
  t: number;
  /** The same moment on the backend's clock; rounded to whole milliseconds here. */
  at: number;
  screen: number;
  jpeg: JpegData;
}

let current: ChainState | null = null;
let currentError: string | null = null;
// Bumped whenever the chain is dropped, so a re-read that finishes late cannot install itself
// over a newer zelk in's chain.
let generation = 0;
let lastReadAt = 0;

/** The fingerprint chain of the running (or just ended) zelk in, or null while there is none. */
export function currentChain(): ChainState | null {
  return current;
}

/** The snapshot storage error text, or null. */
export function snapshotError(): string | null {
  return currentError;
}

export function setSnapshotError(text: string | null): void {
  currentError = text;
}

/** Forgets the chain (at a zelk in's start, before `rebuildChain`). */
export function dropChain(): void {
  current = null;
  generation += 1;
}

/**
 * The `seq` of the next record written into this chain: its count in the usual case, but never
 * a number already stored, even when early records were removed from the store.
 */
export function nextSeq(state: ChainState): number {
  return state.seqOffset + state.chain.count;
}

// A re-read that succeeded makes an earlier read failure old news; a save failure stays until the
// next save.
function clearReadError(): void {
  if (currentError?.startsWith(READ_FAILED_PREFIX)) currentError = null;
}

interface ReadResult {
  chain: FingerprintChain;
  intact: boolean;
  seqOffset: number;
  error: unknown;
}

async function readChain(zelkInId: string, linkId: string, source: RecordSource): Promise<ReadResult> {
  const chain = new FingerprintChain();
  let highest = -1;
  let read = 0;
  const offset = () => Math.max(0, Math.floor(highest) + 1 - read);
  try {
    for await (const record of source.recordsOf(zelkInId, linkId)) {
      if (record.linkId !== linkId) continue;
      if (Number.isFinite(record.seq) && record.seq > highest) highest = record.seq;
      read += 1;
      const digest = await sha256(await jpegBytes(record.jpeg));
      await chain.add(digest, typeof record.at === "number" ? record.at : undefined);
    }
    return { chain, intact: true, seqOffset: offset(), error: null };
  } catch (e) {
    return { chain, intact: false, seqOffset: offset(), error: e };
  }
}

/**
 * Re-reads the stored snapshots of zelk in `zelkInId` under link `linkId` into a new chain and
 * makes it `currentChain` while that zelk in is still the held one.
 *
 * When reading fails part-way the chain is still installed, so the zelk in gets reported (with
 * the count and fingerprint of the records that were read, which is true of the store), but it
 * is marked not intact and nothing is saved into it until a later re-read succeeds
 * (`chainForSaving`). New records therefore never take a number that is already stored.
 */
export async function rebuildChain(
  zelkInId: string,
  linkId: string,
  hooks: ChainHooks,
  source: RecordSource = snapshotStore,
  now: () => number = Date.now,
): Promise<void> {
  dropChain();
  const mine = generation;
  const read = await readChain(zelkInId, linkId, source);
  // A rebuild overtaken by a newer one says nothing, failure or not: the newer one speaks.
  if (generation !== mine || !hooks.isHeld(zelkInId)) return;
  if (!read.intact) currentError = READ_FAILED_PREFIX + hooks.errorText(read.error);
  else clearReadError();
  current = { zelkInId, linkId, chain: read.chain, intact: read.intact, seqOffset: read.seqOffset };
  lastReadAt = now();
}

/**
 * The chain a save task may write into, given the `currentChain` it took when it was queued, or
 * null when it must not write. Call it from inside the save queue, so that no write runs beside
 * a re-read. An intact chain is returned as it is. One that could not be re-read is re-read
 * again here, at most once every `REBUILD_RETRY_MS` and only while it is still current; while
 * the attempt runs the old chain stays current, so reports keep naming the zelk in. `rightAway`
 * skips the wait, for a chain that has just missed a record that the store can read.
 */
export async function chainForSaving(
  taken: ChainState | null,
  hooks: ChainHooks,
  source: RecordSource = snapshotStore,
  now: () => number = Date.now,
  rightAway = false,
): Promise<ChainState | null> {
  if (!taken) return null;
  if (taken.intact) return taken;
  if (taken !== current || (!rightAway && now() - lastReadAt < REBUILD_RETRY_MS)) return null;
  lastReadAt = now();
  const mine = generation;
  const read = await readChain(taken.zelkInId, taken.linkId, source);
  if (generation !== mine || current !== taken || !hooks.isHeld(taken.zelkInId)) return null;
  if (!read.intact) {
    currentError = READ_FAILED_PREFIX + hooks.errorText(read.error);
    return null;
  }
  clearReadError();
  current = { zelkInId: taken.zelkInId, linkId: taken.linkId, chain: read.chain, intact: true, seqOffset: read.seqOffset };
  return current;
}

/**
 * Writes one picture as the next record of `state` and folds it into the chain once the write
 * is on disk. Run it from the save queue only, one picture at a time. A failure before or
 * during the write leaves the chain as it was, so the next picture takes the same number; a
 * chain that cannot take a record that is already written is marked not intact, so nothing
 * more is written into it until a re-read covers that record.
 */
export async function appendSnapshot(state: ChainState, snapshot: NewSnapshot, sink: RecordSink = snapshotStore): Promise<void> {
  if (!state.intact) throw new Error("The stored snapshots have not all been read yet.");
  const at = Math.round(snapshot.at);
  if (!Number.isSafeInteger(at) || at < 0) throw new RangeError(`A snapshot time must be a whole number of milliseconds, not ${snapshot.at}.`);
  const digest = await sha256(await jpegBytes(snapshot.jpeg));
  const seq = nextSeq(state);
  try {
    await sink.putSnapshot({
      zelkInId: state.zelkInId,
      linkId: state.linkId,
      seq,
      t: snapshot.t,
      at,
      screen: snapshot.screen,
      jpeg: snapshot.jpeg,
    });
  } catch (e) {
    if (!isConstraintError(e)) throw e;
    state.intact = false;
    throw new SnapshotNumberTaken(seq);
  }
  try {
    await state.chain.add(digest, at);
  } catch (e) {
    state.intact = false;
    throw e;
  }
}
