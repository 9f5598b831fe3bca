// The dispute bundle: "ZISNAP1", a line of JSON naming every picture the announced chain covers,
// then the bytes of the pictures from the disputed moments. A reviewer recomputes the chain from
// it (each included picture's digest, or a left-out item's own) and compares the end with the
// fingerprint the laptop reported.

import { FingerprintChain, sha256, toHex } from "./chain";
import { jpegBytes, type SnapshotRecord } from "./store";

export const BUNDLE_MAGIC = "ZISNAP1";
export const BUNDLE_TYPE = "application/octet-stream";
/** How many pictures are digested at once: enough to keep the engine's hashing busy, few enough
 * that pictures stored as files are not all read into memory together. */
const DIGEST_BATCH = 16;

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

/**
 * The bundle file of zelk in `zelkInId` under link `linkId`. `records` are that zelk in's and
 * link's stored records; when `expected` (the announced fingerprint) is reached, records after the
 * last place it is reached are left out of the file entirely; `leftOut` holds the `seq` of the
 * records whose pictures travel as digests only.
 *
 * The result is a Blob, ready to upload. Beyond the records, the included pictures' bytes are
 * held at most twice while it is made (the file's buffer and the Blob's copy of it).
 */
export async function buildBundle(
  zelkInId: string,
  linkId: string,
  records: readonly SnapshotRecord[],
  expected: string | null,
  leftOut: ReadonlySet<number>,
): Promise<Blob> {
  const sorted = records.slice().sort((a, b) => a.seq - b.seq);
  const timed = sorted.every((r) => typeof r.at === "number");
  const chain = new FingerprintChain();
  const digests: Uint8Array[] = [];
  let coveredUpTo = -1;
  for (let start = 0; start < sorted.length; start += DIGEST_BATCH) {
    // Pictures are digested a few at a time side by side; the chain folds them in order.
    const batch = sorted.slice(start, start + DIGEST_BATCH);
    const batchDigests = await Promise.all(batch.map(async (r) => sha256(await jpegBytes(r.jpeg))));
    for (const [i, digest] of batchDigests.entries()) {
      digests.push(digest);
      await chain.add(digest, timed ? whole(batch[i].at as number) : undefined);
      if (expected && chain.fingerprint === expected) coveredUpTo = start + i;
    }
  }
  const covered = coveredUpTo >= 0 ? sorted.slice(0, coveredUpTo + 1) : sorted;

  const items: BundleItem[] = [];
  const pictures: Uint8Array[] = [];
  let offset = 0;
  for (const [position, record] of covered.entries()) {
    const base = {
      seq: whole(record.seq),
      t: whole(timed ? (record.at as number) : record.t),
      screen: whole(record.screen),
      offset,
    };
    if (leftOut.has(record.seq)) {
      items.push({ ...base, length: 0, leftOut: true, sha256: toHex(digests[position]) });
      continue;
    }
    const picture = await jpegBytes(record.jpeg);
    items.push({ ...base, length: picture.byteLength });
    pictures.push(picture);
    offset += picture.byteLength;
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
