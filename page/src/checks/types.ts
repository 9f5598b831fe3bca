// Shapes the checks work on. The reading types mirror the host's `computer` reply; the settings
// type is the part of the link's screen settings the checks read, every field optional because a
// restored link carries only some of them until the first fetch (users take the defaults below).
// The link's own settings type is structurally assignable to `CheckSettings`.

export interface IdleTimes {
  key: number | null;
  mouse: number | null;
  any: number | null;
  separate: boolean;
}

export interface WindowInfo {
  app: string;
  title: string;
  url: string;
  front: boolean;
}

export interface ComputerReading {
  apps: string[];
  windows: WindowInfo[];
  idle: IdleTimes;
  me: string;
}

export interface AppEntry {
  name: string;
  win: readonly string[];
  mac: readonly string[];
  linux: readonly string[];
}

export type ChangeMode = "off" | "shadow" | "live";

export interface CheckSettings {
  blocklist?: readonly string[];
  apps?: readonly AppEntry[];
  sites?: readonly string[];
  changeMode?: ChangeMode;
  changeSeconds?: number;
  changeShare?: number;
  warningSeconds?: number;
  warningAllowance?: number;
}

export const DEFAULT_WARNING_SECONDS = 5;
export const DEFAULT_WARNING_ALLOWANCE = 2;
export const DEFAULT_CHANGE_SECONDS = 10;
export const DEFAULT_CHANGE_SHARE = 0.1;

// One picture of the `screens` reply: RGBA rows, top to bottom, no padding.
export interface ScreenPicture {
  width: number;
  height: number;
  data: Uint8Array | Uint8ClampedArray;
}

// One entry of the open list sent as `p_open`.
export interface OpenEntry {
  name: string;
  site: boolean;
}

// Turns the untyped `computer` reply into a reading. The host always answers with a complete
// reading; anything else is a fault of the channel and is refused rather than half-used.
export function parseComputerReading(value: unknown): ComputerReading {
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    throw new Error("the computer reading is not an object");
  }
  const v = value as Record<string, unknown>;
  if (!Array.isArray(v.apps) || !Array.isArray(v.windows)) {
    throw new Error("the computer reading lacks its apps or windows");
  }
  const apps = v.apps.filter((a): a is string => typeof a === "string");
  const windows: WindowInfo[] = [];
  for (const w of v.windows) {
    if (typeof w !== "object" || w === null) continue;
    const o = w as Record<string, unknown>;
    windows.push({
      app: typeof o.app === "string" ? o.app : "",
      title: typeof o.title === "string" ? o.title : "",
      url: typeof o.url === "string" ? o.url : "",
      front: o.front === true,
    });
  }
  const idleRaw = (typeof v.idle === "object" && v.idle !== null ? v.idle : {}) as Record<string, unknown>;
  const seconds = (x: unknown): number | null => (typeof x === "number" && Number.isFinite(x) ? x : null);
  return {
    apps,
    windows,
    idle: {
      key: seconds(idleRaw.key),
      mouse: seconds(idleRaw.mouse),
      any: seconds(idleRaw.any),
      separate: idleRaw.separate === true,
    },
    me: typeof v.me === "string" ? v.me : "",
  };
}
