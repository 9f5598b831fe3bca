import { createHash } from "node:crypto";
import { describe, expect, it } from "vitest";
import { FingerprintChain, sha256, toHex } from "./chain";

// An independent reference: node's own SHA-256 and BigInt for the 8 time bytes.
function refStep(h: Buffer, d: Uint8Array, at?: number): Buffer<ArrayBufferLike> {
  const parts = [h, Buffer.from(d)];
  if (at !== undefined) {
    const t = Buffer.alloc(8);
    t.writeBigUInt64BE(BigInt(at));
    parts.push(t);
  }
  return createHash("sha256").update(Buffer.concat(parts)).digest();
}

function refChain(links: Array<[Uint8Array, number | undefined]>): string | null {
  let h: Buffer<ArrayBufferLike> = Buffer.alloc(32);
  for (const [d, at] of links) h = refStep(h, d, at);
  return links.length === 0 ? null : h.toString("hex");
}

const pictureDigest = (text: string) => new Uint8Array(createHash("sha256").update(text).digest());

describe("FingerprintChain", () => {
  it("has no fingerprint before any picture", () => {
    const chain = new FingerprintChain();
    expect(chain.count).toBe(0);
    expect(chain.fingerprint).toBeNull();
  });

  it.each([
    ["zero", 0],
    ["one", 1],
    ["largest low word", 4_294_967_295],
    ["first high bit", 4_294_967_296],
    ["a real time", 1_765_432_109_876],
    ["largest safe integer", Number.MAX_SAFE_INTEGER],
  ])("folds one picture with time (%s) as SHA-256(32 zero bytes, digest, time as 8 big-endian bytes)", async (_, at) => {
    const d = pictureDigest("screen 0");
    const chain = new FingerprintChain();
    await chain.add(d, at);
    expect(chain.count).toBe(1);
    expect(chain.fingerprint).toBe(refChain([[d, at]]));
    expect(chain.fingerprint).toMatch(/^[0-9a-f]{64}$/);
  });

  it("folds a picture without a time as SHA-256(32 zero bytes, digest)", async () => {
    const d = pictureDigest("screen 0");
    const chain = new FingerprintChain();
    await chain.add(d);
    expect(chain.fingerprint).toBe(createHash("sha256").update(Buffer.concat([Buffer.alloc(32), d])).digest("hex"));
  });

  it("gives different fingerprints for the same pictures with and without times", async () => {
    const pictures = [pictureDigest("a"), pictureDigest("b")];
    const timed = new FingerprintChain();
    const untimed = new FingerprintChain();
    for (const [i, d] of pictures.entries()) {
      await timed.add(d, 1_700_000_000_000 + i * 2000);
      await untimed.add(d);
    }
    expect(timed.count).toBe(2);
    expect(untimed.count).toBe(2);
    expect(timed.fingerprint).not.toBe(untimed.fingerprint);
    expect(timed.fingerprint).toBe(refChain(pictures.map((d, i) => [d, 1_700_000_000_000 + i * 2000])));
    expect(untimed.fingerprint).toBe(refChain(pictures.map((d) => [d, undefined])));
  });

  it("keeps the order of adds that were not awaited one by one", async () => {
    const links: Array<[Uint8Array, number | undefined]> = [
      [pictureDigest("1"), 10],
      [pictureDigest("2"), undefined],
      [pictureDigest("3"), 30],
    ];
    const chain = new FingerprintChain();
    await Promise.all(links.map(([d, at]) => chain.add(d, at)));
    expect(chain.fingerprint).toBe(refChain(links));
  });

  it.each([
    ["a short digest", new Uint8Array(31), 1],
    ["a long digest", new Uint8Array(33), 1],
    ["a negative time", new Uint8Array(32), -1],
    ["a fractional time", new Uint8Array(32), 1.5],
    ["a time that is not a number", new Uint8Array(32), Number.NaN],
    ["a time beyond exact integers", new Uint8Array(32), 2 ** 60],
  ])("refuses %s and stays as it was", async (_, digest, at) => {
    const chain = new FingerprintChain();
    await chain.add(pictureDigest("first"), 5);
    const before = chain.fingerprint;
    await expect(chain.add(digest, at)).rejects.toThrow();
    expect(chain.count).toBe(1);
    expect(chain.fingerprint).toBe(before);
    // and goes on afterwards
    await chain.add(pictureDigest("next"), 6);
    expect(chain.fingerprint).toBe(refChain([[pictureDigest("first"), 5], [pictureDigest("next"), 6]]));
  });

  it("does not follow later changes to a digest handed to it", async () => {
    const d = pictureDigest("x");
    const chain = new FingerprintChain();
    const added = chain.add(d, 7);
    const expected = refChain([[d.slice(), 7]]);
    d.fill(0);
    await added;
    expect(chain.fingerprint).toBe(expected);
  });

  it("matches a fixed known answer (three pictures, with and without times)", async () => {
    const pictures = ["first", "second", "third"].map((w) => new Uint8Array([0xff, 0xd8, ...Buffer.from(w), 0xff, 0xd9]));
    const times = [1_765_600_000_123, 1_765_600_002_123, 1_765_600_004_123];
    const timed = new FingerprintChain();
    const untimed = new FingerprintChain();
    for (const [i, p] of pictures.entries()) {
      await timed.add(await sha256(p), times[i]);
      await untimed.add(await sha256(p));
    }
    expect(timed.fingerprint).toBe("7f8c98b0e9ed3d1b3f9efd76013a155f3798c115f1a44b91090483e4cc3982bd");
    expect(untimed.fingerprint).toBe("2918cde03a553eda36b376cfa3c7ef107ee298d6c11f729f13564c0452b6685d");
  });
});

describe("sha256 and toHex", () => {
  it("match node's digest in lower-case hex", async () => {
    const data = new TextEncoder().encode("Zelk In");
    expect(toHex(await sha256(data))).toBe(createHash("sha256").update(data).digest("hex"));
    expect(toHex(new Uint8Array([0, 15, 171, 255]))).toBe("000fabff");
  });
});
