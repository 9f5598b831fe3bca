// The page's Web Storage, or none where the page has no access to it (a sandboxed or
// storage-disabled context throws on the mere access).
export function pageStorage(): Storage | null {
  try {
    return typeof localStorage !== "undefined" ? localStorage : null;
  } catch {
    return null;
  }
}
