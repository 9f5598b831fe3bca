import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import type { SnapshotRecord } from "./store";
import { buildBundle } from "./bundle";

const T0 = 1_765_600_000_000;
const picture = (n: number) => new Uint8Array([0xff, 0xd8, 0x10 + n, 0x20 + n, n, 0xff, 0xd9]);
const sha = (data: Uint8Array) => createHash("sha256").update(data).digest();

function records(count: number, extra: (seq: number) => Partial<SnapshotRecord> = () => ({})): SnapshotRecord[] {
  return Array.from({ length: count }, (_, seq) => ({
    zelkInId: "z",
    linkId: "a",
    seq,
    t: T0 + seq * 2000,
    at: T0 + seq * 2000 + 300,
    screen: seq % 2,
    jpeg: picture(seq),
    ...extra(seq),
  }));
}

// The chain as a reviewer computes it, after each record.
function fingerprints(list: SnapshotRecord[], timed: boolean): string[] {
  let h = Buffer.alloc(32);
  return list.map((r) => {
    const parts = [h, sha(r.jpeg as Uint8Array)];
    if (timed) {
      const t = Buffer.alloc(8);
      t.writeBigUInt64BE(BigInt(r.at!));
      parts.push(t);
    }
    h = createHash("sha256").update(Buffer.concat(parts)).digest();
    return h.toString("hex");
  });
}

interface Parsed {
  header: { v?: number; zelkInId: string; linkId: string; items: Record<string, unknown>[] };
  headerText: string;
  data: Buffer;
}

async function parse(bundle: Blob): Promise<Parsed> {
  const bytes = Buffer.from(await bundle.arrayBuffer());
  expect(bytes.subarray(0, 8).toString("latin1")).toBe("ZISNAP1\n");
  const end = bytes.indexOf(10, 8);
  const headerText = bytes.subarray(8, end).toString("utf8");
  return { header: JSON.parse(headerText), headerText, data: bytes.subarray(end + 1) };
}

describe("buildBundle", () => {
  it("matches a known bundle byte for byte", async () => {
    const jpeg = (word: string) => new Uint8Array([0xff, 0xd8, ...Buffer.from(word), 0xff, 0xd9]);
    const list: SnapshotRecord[] = [
      { zelkInId: "zk-1", linkId: "ln-1", seq: 2, t: 3, at: 1765600004123, screen: 0, jpeg: jpeg("third") },
      { zelkInId: "zk-1", linkId: "ln-1", seq: 0, t: 1, at: 1765600000123, screen: 0, jpeg: jpeg("first") },
      { zelkInId: "zk-1", linkId: "ln-1", seq: 1, t: 2, at: 1765600002123, screen: 1, jpeg: new Blob([jpeg("second")]) },
    ];
    // The chain's end, worked out separately with Python's hashlib.
    const announced = "7f8c98b0e9ed3d1b3f9efd76013a155f3798c115f1a44b91090483e4cc3982bd";
    const bundle = await buildBundle("zk-1", "ln-1", list, announced, new Set([1]));
    const fixture = readFileSync(new URL("../fixtures/three-pictures.zisnap", import.meta.url));
    expect(Buffer.from(await bundle.arrayBuffer()).equals(fixture)).toBe(true);
    expect(bundle.type).toBe("application/octet-stream");

    // The same records walked one at a time in seq order, pictures as stored Blobs, left out by
    // a test of each record: the same file.
    async function* walk() {
      for (const r of list.slice().sort((a, b) => a.seq - b.seq)) yield { ...r, jpeg: new Blob([r.jpeg as BlobPart], { type: "image/jpeg" }) };
    }
    const walked = await buildBundle("zk-1", "ln-1", walk(), announced, (r) => r.seq === 1);
    expect(Buffer.from(await walked.arrayBuffer()).equals(fixture)).toBe(true);
  });

  it("includes every picture with running offsets and no gaps", async () => {
    const list = records(3);
    const { header, headerText, data } = await parse(await buildBundle("z", "a", list, null, new Set()));
    expect(headerText.startsWith('{"v":2,"zelkInId":"z","linkId":"a","items":[{"seq":0,"t":')).toBe(true);
    expect(header.items).toEqual([
      { seq: 0, t: T0 + 300, screen: 0, offset: 0, length: 7 },
      { seq: 1, t: T0 + 2300, screen: 1, offset: 7, length: 7 },
      { seq: 2, t: T0 + 4300, screen: 0, offset: 14, length: 7 },
    ]);
    expect(data.equals(Buffer.concat(list.map((r) => r.jpeg as Uint8Array)))).toBe(true);
  });

  it("gives a left-out item the next included picture's offset, or the data's length when none follows", async () => {
    const list = records(5);
    const { header, data } = await parse(await buildBundle("z", "a", list, null, new Set([0, 2, 4])));
    expect(header.items.map((i) => [i.seq, i.offset, i.length, i.leftOut ?? false])).toEqual([
      [0, 0, 0, true],
      [1, 0, 7, false],
      [2, 7, 0, true],
      [3, 7, 7, false],
      [4, 14, 0, true],
    ]);
    expect(data.length).toBe(14);
    expect(header.items[2]).toEqual({
      seq: 2, t: T0 + 4300, screen: 0, offset: 7, length: 0, leftOut: true, sha256: sha(picture(2)).toString("hex"),
    });
  });

  it("with no windows leaves every picture out and still ends with the header's line feed", async () => {
    const list = records(3);
    const bundle = await buildBundle("z", "a", list, null, new Set([0, 1, 2]));
    const { header, data } = await parse(bundle);
    expect(data.length).toBe(0);
    expect(Buffer.from(await bundle.arrayBuffer()).at(-1)).toBe(10);
    expect(header.items.every((i) => i.leftOut === true && i.offset === 0)).toBe(true);
  });

  it.each([
    { name: "reached after the 5th of 8", expected: (f: string[]) => f[4], items: 5 },
    { name: "null", expected: () => null, items: 8 },
    { name: "empty", expected: () => "", items: 8 },
    { name: "never reached (a picture missing from the store)", expected: () => "ab".repeat(32), items: 8 },
  ])("an expected fingerprint $name gives $items items", async ({ expected, items }) => {
    const list = records(8);
    const { header } = await parse(await buildBundle("z", "a", list, expected(fingerprints(list, true)), new Set([0])));
    expect(header.items.map((i) => i.seq)).toEqual(list.slice(0, items).map((r) => r.seq));
  });

  it("cuts after the last place the fingerprint is reached", async () => {
    // Three identical pictures at the same time never repeat a chain value; a repeated value
    // would need a repeated state, so the last place is the only one in practice, but the rule
    // still holds: a later match wins over an earlier one.
    const list = records(4);
    const f = fingerprints(list, true);
    const { header } = await parse(await buildBundle("z", "a", list, f[2], new Set()));
    expect(header.items.length).toBe(3);
  });

  it("drops v and uses laptop times, chaining digests alone, when one record lacks its backend time", async () => {
    const list = records(3, (seq) => (seq === 1 ? { at: undefined } : {}));
    delete list[1].at;
    const untimed = fingerprints(list, false);
    const { header, headerText } = await parse(await buildBundle("z", "a", list, untimed[1], new Set([2])));
    expect(headerText.startsWith('{"zelkInId":"z","linkId":"a","items":')).toBe(true);
    expect("v" in header).toBe(false);
    expect(header.items.map((i) => [i.seq, i.t])).toEqual([[0, T0], [1, T0 + 2000]]);
  });

  it("writes ids with any characters as JSON in UTF-8", async () => {
    const list = records(1, () => ({ zelkInId: "zé\"n", linkId: "l\u2028" }));
    const { header } = await parse(await buildBundle("zé\"n", "l\u2028", list, null, new Set()));
    expect([header.zelkInId, header.linkId]).toEqual(["zé\"n", "l\u2028"]);
  });
});
