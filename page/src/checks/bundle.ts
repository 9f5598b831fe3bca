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

/**
 * The bundle file of zelk in `zelkInId` under link `linkId`. `records` are that zelk in's and
 * link's stored records; when `expected` (the announced fingerprint) is reached, records after the
 * last place it is reached are left out of the file entirely; `leftOut` holds the `seq` of the
 * records whose pictures travel as digests only.
 *
 * The result is a Blob assembled from the records' own pictures, so the included pictures are not
 * copied into one more buffer on the page's side.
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
  for (const [position, record] of sorted.entries()) {
    const digest = await sha256(await jpegBytes(record.jpeg));
    digests.push(digest);
    await chain.add(digest, timed ? whole(record.at as number) : undefined);
    if (expected && chain.fingerprint === expected) coveredUpTo = position;
  }
  const covered = coveredUpTo >= 0 ? sorted.slice(0, coveredUpTo + 1) : sorted;

  const items: BundleItem[] = [];
  const pictures: BlobPart[] = [];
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
    const picture = record.jpeg instanceof Blob ? record.jpeg : await jpegBytes(record.jpeg);
    const length = picture instanceof Blob ? picture.size : picture.byteLength;
    items.push({ ...base, length });
    pictures.push(picture);
    offset += length;
  }

  const header: BundleHeader = timed ? { v: 2, zelkInId, linkId, items } : { zelkInId, linkId, items };
  return new Blob([`${BUNDLE_MAGIC}\n${JSON.stringify(header)}\n`, ...pictures], { type: BUNDLE_TYPE });
}
