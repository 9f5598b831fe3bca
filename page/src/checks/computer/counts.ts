// The running zelk in's counted distractions, kept in Web Storage so that a restart of the
// program during a zelk in continues the count.

import { storedObject } from "../../host/storage";

export const COUNTS_KEY = "zelkin-screen-counts";
export const MAX_REASONS = 10;

export interface CountsRecord {
  zelkInId: string;
  distractions: number;
  reasons: string[];
}

// The part of Web Storage the checks use; `localStorage` fits it.
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export { pageStorage } from "../../host/storage";

// A stored value that does not parse, or does not have the record's shape, is no record.
export function parseCounts(text: string | null): CountsRecord | null {
  const o = storedObject(text);
  if (!o) return null;
  if (typeof o.zelkInId !== "string") return null;
  if (typeof o.distractions !== "number" || !Number.isInteger(o.distractions) || o.distractions < 0) return null;
  if (!Array.isArray(o.reasons) || !o.reasons.every((r) => typeof r === "string")) return null;
  return { zelkInId: o.zelkInId, distractions: o.distractions, reasons: o.reasons.slice(0, MAX_REASONS) };
}

// Storage failures are ignored: the record goes on in memory.
export function readStoredCounts(storage: KeyValueStorage | null): CountsRecord | null {
  try {
    return parseCounts(storage?.getItem(COUNTS_KEY) ?? null);
  } catch {
    return null;
  }
}

export function writeStoredCounts(storage: KeyValueStorage | null, record: CountsRecord): void {
  try {
    storage?.setItem(COUNTS_KEY, JSON.stringify(record));
  } catch {
    // Full or refused storage: the record lives on in memory.
  }
}

// The stored record when it belongs to this zelk in; otherwise a fresh one, in memory only until
// its first count.
export function countsForZelkIn(storage: KeyValueStorage | null, zelkInId: string): CountsRecord {
  const stored = readStoredCounts(storage);
  if (stored && stored.zelkInId === zelkInId) return stored;
  return { zelkInId, distractions: 0, reasons: [] };
}

// Adds one distraction; returns the record for chaining.
export function addDistraction(record: CountsRecord, reason: string): CountsRecord {
  record.distractions += 1;
  if (!record.reasons.includes(reason) && record.reasons.length < MAX_REASONS) record.reasons.push(reason);
  return record;
}
