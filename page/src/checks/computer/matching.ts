// Which names of the distraction lists are present in one reading of the laptop. Every function
// here is pure; names are reported in the form they have on their list. Lower-casing uses
// String.prototype.toLowerCase, the full Unicode mapping that does not depend on the locale.

import type { AppEntry, CheckSettings, ComputerReading, OpenEntry, WindowInfo } from "../types";

export const EPISODE_NAME = "tv episode";
export const VIDEO_MAIN_HOST = "youtube.com";
export const VIDEO_SHORT_HOST = "youtu.be";
const SEPARATOR = " | ";

export const BROWSER_APPS: ReadonlySet<string> = new Set([
  "chrome", "msedge", "firefox", "brave", "opera", "opera_gx",
  "vivaldi", "arc", "safari", "chromium", "librewolf", "zen",
  "waterfox", "tor", "duckduckgo", "whale", "yandex", "floorp",
  "thorium", "iron", "epic", "maxthon", "palemoon",
]);

// Word characters are the lower-case ASCII letters and the digits, nothing else.
function isWordUnit(code: number): boolean {
  return (code >= 0x61 && code <= 0x7a) || (code >= 0x30 && code <= 0x39);
}

// `\d` and `\s` without the u flag: ASCII digits, any white space. No i flag: case-sensitive.
const EPISODE_SHORT =
  /(?<![a-z0-9])s[0o]?\d{1,2}\s?[:.\-\u2013]?\s?e(?:p(?:isode)?)?\.?\s?[0o]?\d{1,3}(?![a-z0-9])/;
const EPISODE_LONG =
  /(?<![a-z0-9])(?:season|series)\s*\d{1,2}\s*[^a-z0-9\s]?\s*(?:episode|ep\.?)\s*\d{1,3}(?![0-9])/;

export function matchesEpisode(text: string): boolean {
  return EPISODE_SHORT.test(text) || EPISODE_LONG.test(text);
}

// Whether `name` occurs in `text` as a whole word. Overlapping occurrences are examined too:
// after an occurrence at p the search resumes at p + 1.
export function hasWholeWord(text: string, name: string): boolean {
  if (name === "") return false;
  const len = name.length;
  for (let p = text.indexOf(name); p !== -1; p = text.indexOf(name, p + 1)) {
    if (isWholeAt(text, p, len)) return true;
  }
  return false;
}

function isWholeAt(text: string, p: number, len: number): boolean {
  const end = p + len;
  return (p === 0 || !isWordUnit(text.charCodeAt(p - 1))) && (end >= text.length || !isWordUnit(text.charCodeAt(end)));
}

// Positions of the pairs of adjacent code units of a text, bucketed by a hash of the pair and
// ascending within each bucket. With a long list of names each name then visits only the places
// where its first two units (or a pair of the same hash) stand instead of scanning the whole
// text: the same occurrences, examined in the same order.
const PAIR_BUCKETS = 4096;
function pairHash(a: number, b: number): number {
  return (a * 31 + b) & (PAIR_BUCKETS - 1);
}

// The index's arrays are kept between calls and grown when a longer text comes: the page
// searches one reading after another, never two at once.
const pairStart = new Int32Array(PAIR_BUCKETS + 1);
const pairFill = new Int32Array(PAIR_BUCKETS);
let pairHashes = new Uint16Array(0);
let pairPositions = new Int32Array(0);

class PairIndex {
  private readonly start = pairStart;
  private readonly positions: Int32Array;

  constructor(private readonly text: string) {
    const pairs = Math.max(0, text.length - 1);
    if (pairHashes.length < pairs) {
      pairHashes = new Uint16Array(pairs * 2);
      pairPositions = new Int32Array(pairs * 2);
    }
    const hashes = pairHashes;
    const start = this.start;
    start.fill(0);
    for (let p = 0; p < pairs; p += 1) {
      const h = pairHash(text.charCodeAt(p), text.charCodeAt(p + 1));
      hashes[p] = h;
      start[h + 1] += 1;
    }
    for (let h = 0; h < PAIR_BUCKETS; h += 1) start[h + 1] += start[h];
    pairFill.set(start.subarray(0, PAIR_BUCKETS));
    this.positions = pairPositions;
    for (let p = 0; p < pairs; p += 1) this.positions[pairFill[hashes[p]]++] = p;
  }

  hasWholeWord(name: string): boolean {
    if (name.length < 2) return hasWholeWord(this.text, name);
    const h = pairHash(name.charCodeAt(0), name.charCodeAt(1));
    const end = this.start[h + 1];
    const text = this.text;
    const len = name.length;
    const last = text.length - len;
    for (let i = this.start[h]; i < end; i += 1) {
      const p = this.positions[i];
      if (p > last) break;
      let k = 2;
      while (k < len && text.charCodeAt(p + k) === name.charCodeAt(k)) k += 1;
      if (k === len && text.charCodeAt(p) === name.charCodeAt(0) && text.charCodeAt(p + 1) === name.charCodeAt(1) && isWholeAt(text, p, len)) {
        return true;
      }
    }
    return false;
  }
}

// Below this many names a plain scan per name is cheaper than building the index.
const INDEX_FROM_NAMES = 24;

// The names of the list found in the text, in list order (a name listed twice comes twice).
export function findNames(text: string, names: readonly string[]): string[] {
  if (text === "") return [];
  const index = names.length >= INDEX_FROM_NAMES ? new PairIndex(text) : null;
  const out: string[] = [];
  let episode: boolean | undefined;
  for (const name of names) {
    if (name === EPISODE_NAME) {
      episode ??= matchesEpisode(text);
      if (episode) out.push(name);
    } else if (name !== "" && (index ? index.hasWholeWord(name) : hasWholeWord(text, name))) {
      out.push(name);
    }
  }
  return out;
}

function otherWindows(reading: ComputerReading): WindowInfo[] {
  return reading.windows.filter((w) => w.app !== reading.me);
}

// Titles and addresses of the windows, then the program names, all but this program's own;
// empty parts left out. Not lower-cased: callers do that, and the video check reads it as is.
export function readingText(reading: ComputerReading): string {
  const parts: string[] = [];
  for (const w of otherWindows(reading)) {
    if (w.title !== "") parts.push(w.title);
    if (w.url !== "") parts.push(w.url);
  }
  for (const a of reading.apps) if (a !== reading.me && a !== "") parts.push(a);
  return parts.join(SEPARATOR);
}

const SCHEME = /^[A-Za-z][A-Za-z0-9+.\-]*:\/\//;
const PORT = /:\d+$/;

export function hostOf(address: string): string {
  let s = address.trim().replace(SCHEME, "");
  const cut = s.search(/[/?#]/);
  if (cut !== -1) s = s.slice(0, cut);
  const at = s.indexOf("@");
  if (at !== -1) s = s.slice(at + 1);
  return s.replace(PORT, "").toLowerCase();
}

// A site entry matches a host equal to it or any sub-domain of it.
export function siteMatchesHost(site: string, host: string): boolean {
  return host === site || host.endsWith("." + site);
}

function unique(names: Iterable<string>): string[] {
  return [...new Set(names)];
}

// Every platform's names are consulted on every platform: the same program may run under another
// system's name (a port, a compatibility layer).
export function appsRule(reading: ComputerReading, apps: readonly AppEntry[]): string[] {
  const running = new Set(reading.apps);
  const out: string[] = [];
  for (const entry of apps) {
    const hit = [...entry.win, ...entry.mac, ...entry.linux].some((n) => running.has(n.toLowerCase()));
    if (hit) out.push(entry.name.toLowerCase());
  }
  return out;
}

function windowHosts(reading: ComputerReading): string[] {
  return otherWindows(reading)
    .filter((w) => w.url !== "")
    .map((w) => hostOf(w.url));
}

// A site matches a host when it equals the host or one of the host's parts after a full stop, so
// the hosts' suffixes are gathered once instead of comparing every site with every host.
function hostSuffixes(hosts: readonly string[]): Set<string> {
  const suffixes = new Set<string>();
  for (const host of hosts) {
    suffixes.add(host);
    for (let dot = host.indexOf("."); dot !== -1; dot = host.indexOf(".", dot + 1)) suffixes.add(host.slice(dot + 1));
  }
  return suffixes;
}

export function sitesRule(reading: ComputerReading, sites: readonly string[]): string[] {
  const hosts = windowHosts(reading);
  if (hosts.length === 0) return [];
  const suffixes = hostSuffixes(hosts);
  const out: string[] = [];
  for (const entry of sites) {
    const site = entry.toLowerCase();
    if (suffixes.has(site)) out.push(site);
  }
  return out;
}

export function appsAndSites(
  reading: ComputerReading,
  apps: readonly AppEntry[],
  sites: readonly string[],
): string[] {
  return unique([...appsRule(reading, apps), ...sitesRule(reading, sites)]);
}

// Text-found names first; a rule-found name that contains a text-found one (as a plain
// substring) is the same distraction under a longer name and is dropped.
export function mergeFound(textFound: readonly string[], ruleFound: readonly string[]): string[] {
  const rest = ruleFound.filter((r) => !textFound.some((t) => r.includes(t)));
  return unique([...textFound, ...rest]);
}

export function isBrowserWindow(w: WindowInfo): boolean {
  return w.url !== "" || BROWSER_APPS.has(w.app);
}

// The found names that count as sites: on the sites list, or seen only in browser windows.
export function siteNames(
  reading: ComputerReading,
  found: Iterable<string>,
  sites: readonly string[],
): Set<string> {
  const out = new Set<string>();
  const siteList = new Set(sites.map((s) => s.toLowerCase()));
  const rest: string[] = [];
  for (const name of found) (siteList.has(name) ? out.add(name) : rest.push(name));
  // Most readings find nothing: the two texts are only built when a name needs them.
  if (rest.length === 0) return out;
  const browser: string[] = [];
  const other: string[] = [];
  for (const w of otherWindows(reading)) {
    (isBrowserWindow(w) ? browser : other).push(w.title, w.url);
  }
  for (const a of reading.apps) if (a !== reading.me) other.push(a);
  const browserText = browser.join(SEPARATOR).toLowerCase();
  const otherText = other.join(SEPARATOR).toLowerCase();
  for (const name of rest) {
    if (findNames(browserText, [name]).length > 0 && findNames(otherText, [name]).length === 0) out.add(name);
  }
  return out;
}

export function frontShowsStudy(
  reading: ComputerReading,
  study: readonly string[],
  sites: readonly string[],
): boolean {
  const front = reading.windows.find((w) => w.front && w.app !== reading.me);
  if (!front || study.length === 0) return false;
  const text = (front.title + SEPARATOR + front.url).toLowerCase();
  if (findNames(text, study).length > 0) return true;
  if (front.url === "") return false;
  const host = hostOf(front.url);
  return sites.some((entry) => {
    const site = entry.toLowerCase();
    return siteMatchesHost(site, host) && study.includes(site);
  });
}

const GAP_AROUND_PUNCTUATION = /\s*([./:])\s*/g;
const ADDRESS = /(?:https?:\/\/)?((?:[a-z0-9-]+\.)+[a-z]{2,24})(\/[^\s|]*)?/i;

// The address in text read from a picture of a browser's address bar, or "".
export function addressFromText(text: string): string {
  const m = ADDRESS.exec(text.replace(GAP_AROUND_PUNCTUATION, "$1"));
  if (!m) return "";
  return m[1].toLowerCase() + (m[2] ?? "");
}

// Text read from pictures often has gaps around the punctuation of a link, hence the \s*.
const VIDEO_LINK = new RegExp(
  "(?:youtube\\s*\\.\\s*com\\s*/\\s*" +
    "(?:watch\\s*\\?\\s*(?:\\S*?&\\s*)?v\\s*=\\s*|shorts\\s*/\\s*|embed\\s*/\\s*|live\\s*/\\s*)" +
    "|youtu\\s*\\.\\s*be\\s*/\\s*)" +
    "([a-z0-9_-]{11})(?![a-z0-9_-])",
  "gi",
);

export function videoIds(text: string): string[] {
  const ids: string[] = [];
  for (const m of text.matchAll(VIDEO_LINK)) if (!ids.includes(m[1])) ids.push(m[1]);
  return ids;
}

export function foundNames(reading: ComputerReading, settings: CheckSettings): string[] {
  const text = readingText(reading).toLowerCase();
  return mergeFound(
    findNames(text, settings.blocklist ?? []),
    appsAndSites(reading, settings.apps ?? [], settings.sites ?? []),
  );
}

// Ascending by UTF-16 code units (the default sort order), at most 10.
export function openList(found: Iterable<string>, siteSet: ReadonlySet<string>): OpenEntry[] {
  return [...found]
    .sort()
    .slice(0, 10)
    .map((name) => ({ name, site: siteSet.has(name) }));
}

const VIDEO_WORD = /(^|[^a-z0-9])youtube([^a-z0-9]|$)/i;

// Unlike hostOf: no trimming, and a user part or port leaves the host unrecognised.
function plainHost(url: string): string {
  const s = url.replace(/^[a-z]+:\/\//i, "");
  const cut = s.search(/[/?#]/);
  return (cut === -1 ? s : s.slice(0, cut)).toLowerCase();
}

export function frontIsVideoSite(reading: ComputerReading): boolean {
  const front = reading.windows.find((w) => w.front);
  if (!front) return false;
  if (front.url !== "") {
    const host = plainHost(front.url);
    return host === VIDEO_SHORT_HOST || host === VIDEO_MAIN_HOST || host.endsWith("." + VIDEO_MAIN_HOST);
  }
  return VIDEO_WORD.test(front.title);
}
