// The dispute bundle: "ZISNAP1", a line of JSON naming every picture the announced chain covers,
// then the bytes of the pictures from the disputed moments. A reviewer recomputes the chain from
// it (each included picture's digest, or a left-out item's own) and compares the end with the
// fingerprint the laptop reported.

import { FingerprintChain, sha256, toHex } from "./chain";
import { jpegBytes, type SnapshotRecord } from "./store";

export const BUNDLE_MAGIC = "ZISNAP1";
export const BUNDLE_TYPE = "application/octet-stream";

// Key order is the file format's; JSON.stringify keeps insertion order.
interface BundleItem {
  seq: number;
  t: number;
  screen: number;
  offset: number;
  length: number;
  leftOut?: true;
  sha256?: string;
}

interface BundleHeader {
  v?: 2;
  zelkInId: string;
  linkId: string;
  items: BundleItem[];
}

// Every number in the header is written as a whole number.
function whole(n: number): number {
  if (!Number.isFinite(n)) throw new RangeError(`A snapshot record holds ${n} where a number belongs.`);
  return Math.round(n);
}

// What the bundle keeps of a record once its picture is digested: the picture itself only when it
// travels.
interface Seen {
  seq: number;
  t: number;
  at: unknown;
  screen: number;
  digest: Uint8Array;
  picture: Uint8Array | null;
}

/**
 * The bundle file of zelk in `zelkInId` under link `linkId`. `records` are that zelk in's and
 * link's stored records in `seq` order (a list is sorted first); when `expected` (the announced
 * fingerprint) is reached, records after the last place it is reached are left out of the file
 * entirely; `leftOut` tells the records whose pictures travel as digests only.
 *
 * The records are walked once, one picture at a time: only the pictures that travel are kept,
 * and they are the file. Whether every record has its backend time decides which chain the file
 * speaks of, and that is known only at the end, so the chain is folded both ways as it goes.
 */
export async function buildBundle(
  zelkInId: string,
  linkId: string,
  records: Iterable<SnapshotRecord> | AsyncIterable<SnapshotRecord>,
  expected: string | null,
  leftOut: ReadonlySet<number> | ((record: SnapshotRecord) => boolean),
): Promise<Blob> {
  const walk = Array.isArray(records) ? (records as SnapshotRecord[]).slice().sort((a, b) => a.seq - b.seq) : records;
  const isLeftOut = typeof leftOut === "function" ? leftOut : (r: SnapshotRecord) => leftOut.has(r.seq);
  const withTimes = new FingerprintChain();
  const digestsAlone = new FingerprintChain();
  let timed = true;
  let timeFailure: unknown = null;
  let reachedWithTimes = -1;
  let reachedAlone = -1;
  const seen: Seen[] = [];
  for await (const record of walk) {
    const picture = await jpegBytes(record.jpeg);
    const digest = await sha256(picture);
    const position = seen.length;
    if (typeof record.at !== "number") timed = false;
    else if (timed && timeFailure === null) {
      try {
        await withTimes.add(digest, whole(record.at));
        if (expected && withTimes.fingerprint === expected) reachedWithTimes = position;
      } catch (e) {
        // Counts only when every record turns out to have a time.
        timeFailure = e;
      }
    }
    await digestsAlone.add(digest);
    if (expected && digestsAlone.fingerprint === expected) reachedAlone = position;
    seen.push({
      seq: record.seq,
      t: record.t,
      at: record.at,
      screen: record.screen,
      digest,
      picture: isLeftOut(record) ? null : picture,
    });
  }
  if (timed && timeFailure !== null) throw timeFailure;
  const reached = timed ? reachedWithTimes : reachedAlone;
  const covered = reached >= 0 ? seen.slice(0, reached + 1) : seen;

  const items: BundleItem[] = [];
  const pictures: Uint8Array[] = [];
  let offset = 0;
  for (const record of covered) {
    const base = {
      seq: whole(record.seq),
      t: whole(timed ? (record.at as number) : record.t),
      screen: whole(record.screen),
      offset,
    };
    if (!record.picture) {
      items.push({ ...base, length: 0, leftOut: true, sha256: toHex(record.digest) });
      continue;
    }
    items.push({ ...base, length: record.picture.byteLength });
    pictures.push(record.picture);
    offset += record.picture.byteLength;
  }

  const header: BundleHeader = timed ? { v: 2, zelkInId, linkId, items } : { zelkInId, linkId, items };
  const head = new TextEncoder().encode(`${BUNDLE_MAGIC}\n${JSON.stringify(header)}\n`);
  // One buffer, then one Blob of it: an engine may keep every part of a Blob as an item of its
  // own (WebKit takes seconds for hundreds), and the buffer is let go once the Blob has it.
  const file = new Uint8Array(head.byteLength + offset);
  file.set(head, 0);
  let at = head.byteLength;
  for (const picture of pictures) {
    file.set(picture, at);
    at += picture.byteLength;
  }
  return new Blob([file], { type: BUNDLE_TYPE });
}
