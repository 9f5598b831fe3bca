import { describe, expect, it } from "vitest";
import { decodePagemap } from "./smaps";

// One pagemap entry: bit 63 present, bit 62 swapped, bits 0..54 the frame number (or swap entry).
function entry(flags: "present" | "swapped" | "absent", frame = 0n, softDirty = false): Buffer {
  let value = frame;
  if (flags === "present") value |= 1n << 63n;
  if (flags === "swapped") value |= 1n << 62n;
  if (softDirty) value |= 1n << 55n;
  const b = Buffer.alloc(8);
  b.writeBigUInt64LE(value);
  return b;
}

describe("decodePagemap", () => {
  it.each([
    ["absent pages count for nothing", [entry("absent", 7n)], [], 0],
    ["a frame number above 32 bits keeps its high part", [entry("present", 0x12_3456_789an)], [[0x12_3456_789a, 1]], 0],
    ["flag bits above the frame number are not part of it", [entry("present", 5n, true)], [[5, 1]], 0],
    ["the same frame mapped twice is one page seen twice", [entry("present", 9n), entry("present", 9n), entry("present", 10n)], [[9, 2], [10, 1]], 0],
    ["swapped pages are counted apart, each entry once", [entry("swapped", 3n), entry("swapped", 3n), entry("swapped", 4n)], [], 2],
  ])("%s", (_name, entries, frames, swapped) => {
    const seen = new Map<number, number>();
    const swapEntries = new Set<number>();
    decodePagemap(Buffer.concat(entries as Buffer[]), seen, swapEntries);
    expect([...seen]).toEqual(frames);
    expect(swapEntries.size).toBe(swapped);
  });

  it("adds to what earlier reads found (a page shared between two processes counts once)", () => {
    const seen = new Map<number, number>();
    const swapEntries = new Set<number>();
    decodePagemap(Buffer.concat([entry("present", 1n), entry("present", 2n)]), seen, swapEntries);
    decodePagemap(Buffer.concat([entry("present", 2n), entry("present", 3n)]), seen, swapEntries);
    expect(seen.size).toBe(3);
    expect(seen.get(2)).toBe(2);
  });
});
