// The distraction list and every timing of the checks, fetched from the backend and merged into
// the current link. Malformed values never fail the parse: each falls back to its default.

import type { Procedures } from "./backend";
import type { SnapshotTaker } from "./parts";
import { linkState, settingsState, type ChangeMode, type ScreenApp, type ScreenSettings } from "./state";

export const ALWAYS_LISTED = "tv episode";

// A value that is a number, or converts to one by the standard text conversion (null, true
// and false included), finite and within the bounds; anything else gives the default. Out of
// range is not brought to the bound.
export function numberRule(value: unknown, fallback: number, lowest: number, highest: number): number {
  let n: number;
  if (typeof value === "number") n = value;
  else if (typeof value === "string" || typeof value === "boolean" || value === null) n = Number(value);
  else return fallback;
  return Number.isFinite(n) && n >= lowest && n <= highest ? n : fallback;
}

// A text is parsed as JSON first; whatever is then not a list gives an empty list.
export function listOf(value: unknown): unknown[] {
  let v = value;
  if (typeof v === "string") {
    try {
      v = JSON.parse(v);
    } catch {
      return [];
    }
  }
  return Array.isArray(v) ? v : [];
}

export function textList(value: unknown): string[] {
  return listOf(value)
    .filter((x): x is string => typeof x === "string")
    .map((s) => s.toLowerCase().trim())
    .filter((s) => s !== "");
}

function textsOf(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((x): x is string => typeof x === "string") : [];
}

export function appList(value: unknown): ScreenApp[] {
  const apps: ScreenApp[] = [];
  for (const entry of listOf(value)) {
    if (!entry || typeof entry !== "object") continue;
    const o = entry as Record<string, unknown>;
    if (typeof o.name !== "string") continue;
    apps.push({ name: o.name, win: textsOf(o.win), mac: textsOf(o.mac), linux: textsOf(o.linux) });
  }
  return apps;
}

// An absolute http(s) address in its normalised form, or "".
export function webAddress(value: unknown): string {
  if (typeof value !== "string") return "";
  try {
    const u = new URL(value.trim());
    return u.protocol === "http:" || u.protocol === "https:" ? u.href : "";
  } catch {
    return "";
  }
}

function objectAt(o: Record<string, unknown>, key: string): Record<string, unknown> {
  const v = o[key];
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

export const SETTING_DEFAULTS: ScreenSettings = {
  blocklist: [ALWAYS_LISTED],
  apps: [],
  sites: [],
  appUrl: "",
  changeMode: "shadow",
  changeSeconds: 10,
  changeShare: 0.1,
  memorySeconds: 30,
  memoryEverySeconds: 2,
  warningSeconds: 5,
  lostSeconds: 60,
  reshareSeconds: 10,
  snapshotSeconds: 10,
  warningAllowance: 2,
};

// Null when the reply is null (a failed fetch or creation); any other reply parses, with every
// field it lacks at its default.
export function parseSettings(reply: unknown): ScreenSettings | null {
  if (reply === null || reply === undefined) return null;
  const r = typeof reply === "object" && !Array.isArray(reply) ? (reply as Record<string, unknown>) : {};
  const change = objectAt(r, "change");
  const memory = objectAt(r, "memory");
  const s = objectAt(r, "settings");
  const mode = change.mode;
  return {
    blocklist: [...textList(r.blocklist), ALWAYS_LISTED],
    apps: appList(r.apps),
    sites: textList(r.sites),
    appUrl: webAddress(r.app_url),
    changeMode: (mode === "off" || mode === "live" ? mode : "shadow") as ChangeMode,
    changeSeconds: numberRule(change.seconds, 10, 3, 600),
    changeShare: numberRule(change.percent, 10, 1, 100) / 100,
    memorySeconds: numberRule(memory.seconds, 30, 10, 300),
    memoryEverySeconds: numberRule(memory.every_seconds, 2, 1, 30),
    warningSeconds: numberRule(s.warning_seconds, 5, 1, 60),
    lostSeconds: numberRule(s.lost_seconds, 60, 5, 3600),
    reshareSeconds: numberRule(s.reshare_seconds, 10, 0, 300),
    snapshotSeconds: numberRule(s.snapshot_seconds, 10, 2, 600),
    warningAllowance: numberRule(s.warning_allowance, 2, 0, 20),
  };
}

// A link restored from storage carries only these until the first fetch succeeds.
export const PROVISIONAL_SETTINGS: Partial<ScreenSettings> = {
  blocklist: [],
  warningSeconds: 5,
  snapshotSeconds: 10,
};

// A setting of the current link, or its default while the link lacks it.
export function setting<K extends keyof ScreenSettings>(key: K): ScreenSettings[K] {
  const v = linkState.current?.[key];
  return (v === undefined ? SETTING_DEFAULTS[key] : v) as ScreenSettings[K];
}

// Every element with a `data-setting` gets the matching value as a plain number.
const ABOUT_NUMBERS: Record<string, keyof ScreenSettings> = {
  warning: "warningSeconds",
  reshare: "reshareSeconds",
  lost: "lostSeconds",
  snapshot: "snapshotSeconds",
};

export function fillAboutNumbers(root: ParentNode | null = typeof document !== "undefined" ? document : null): void {
  if (!root) return;
  const link = linkState.current;
  for (const el of Array.from(root.querySelectorAll<HTMLElement>("[data-setting]"))) {
    const field = ABOUT_NUMBERS[el.dataset.setting ?? ""];
    if (!field || !link) continue;
    const value = link[field];
    if (typeof value !== "number") continue;
    const text = String(value);
    if (el.textContent !== text) el.textContent = text;
  }
}

export interface SettingsParts {
  backend: Procedures;
  // The snapshot memory follows the fetched memory length.
  snapshots: Pick<SnapshotTaker, "keepSnapshotsFor">;
}

// Fetches the settings and merges them into the current link.
export class Settings {
  constructor(private readonly parts: SettingsParts) {}

  applySettings(settings: ScreenSettings): void {
    const link = linkState.current;
    if (!link) return;
    Object.assign(link, settings);
    this.parts.snapshots.keepSnapshotsFor(settings.memorySeconds * 1000);
  }

  async fetchSettings(): Promise<void> {
    settingsState.lastFetchAt = Date.now();
    let reply: unknown;
    try {
      reply = await this.parts.backend.call("screen_settings", {});
    } catch {
      // Silent: the earlier values stay and the cadence tries again.
      return;
    }
    if (!linkState.current) return;
    const parsed = parseSettings(reply);
    if (!parsed) return;
    this.applySettings(parsed);
    settingsState.loaded = true;
    fillAboutNumbers();
  }
}

export const SETTINGS_RETRY_MS = 10_000;
export const SETTINGS_REFRESH_MS = 600_000;

export function settingsFetchDue(now: number): boolean {
  if (!linkState.current) return false;
  const wait = settingsState.loaded ? SETTINGS_REFRESH_MS : SETTINGS_RETRY_MS;
  return now - settingsState.lastFetchAt > wait;
}
