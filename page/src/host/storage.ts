// The page's Web Storage, or none where the page has no access to it (a sandboxed or
// storage-disabled context throws on the mere access).
export function pageStorage(): Storage | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}

// A stored text as a JSON object, or null when it is absent, does not parse or is not an object.
export function storedObject(text: string | null): Record<string, unknown> | null {
  if (text === null) return null;
  try {
    const v: unknown = JSON.parse(text);
    return typeof v === "object" && v !== null ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
