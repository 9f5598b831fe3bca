// The page's one way to the host: a named command with an argument object, answered by a
// JSON value, raw bytes, or a rejection carrying the host's error text.

import { type PackPicture, type PictureRecord, pictureRecords, readImagePack } from "./imagepack";

export type HostReply = unknown;

type InjectedInvoke = (name: string, args: Record<string, unknown>) => Promise<HostReply>;

declare global {
  interface Window {
    // Put into the top frame by the host before any page script runs.
    __zelkinInvoke?: InjectedInvoke;
  }
}

export function invoke(name: string, args: Record<string, unknown> = {}): Promise<HostReply> {
  const entry = typeof window !== "undefined" ? window.__zelkinInvoke : undefined;
  if (!entry) return Promise.reject(new Error("the host's command channel is not available"));
  return entry(name, args);
}

// Commands whose failure the page treats as "no result".
function swallowed<T>(p: Promise<unknown>): Promise<T | undefined> {
  return p.then((v) => v as T, () => undefined);
}

// The answer, or no result once `ms` have passed without one.
export function withinTime<T>(p: Promise<T | undefined>, ms: number): Promise<T | undefined> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<undefined>((resolve) => (timer = setTimeout(() => resolve(undefined), ms)));
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

export interface PermissionState {
  screen: boolean;
  accessibility: boolean;
}

export const computer = (): Promise<unknown> => invoke("computer");
// "since": the generation of the last screens reply the caller holds (0: none); the reply is a
// screens reply (imagepack.ts), in which screens nothing was drawn on since then carry no pixels.
export const screensRaw = (since: number): Promise<ArrayBuffer> =>
  invoke("screens", { since }) as Promise<ArrayBuffer>;
export const windowTopRaw = (title: string): Promise<ArrayBuffer> =>
  invoke("window_top", { title }) as Promise<ArrayBuffer>;
// The pictures as drawable records, every screen in monitor order.
export const screens = async (): Promise<PictureRecord[]> =>
  pictureRecords((await invoke("screens")) as ArrayBuffer);
// The window's top strip as the host's pixels (the OCR engine's worker prepares them), or none.
export const windowTop = async (title: string): Promise<PackPicture | undefined> =>
  readImagePack(await windowTopRaw(title))[0];
export const onTop = (on: boolean) => swallowed<null>(invoke("on_top", { on }));
export const autostart = (set: boolean | null) => swallowed<boolean>(invoke("autostart", { set }));
export const permissions = () => swallowed<PermissionState>(invoke("permissions"));
export const askPermission = (which: "screen" | "accessibility") =>
  swallowed<null>(invoke("ask_permission", { which }));
export const openLink = (url: string) => swallowed<null>(invoke("open_link", { url }));
export const updateNow = () => swallowed<boolean>(invoke("update_now"));
// The host asks this (JSON text: true or false) before it restarts into an update it installed.
export const RESTART_QUERY = "zelkinMayRestart";
export function exposeRestartQuery(target: object, allowed: () => boolean): void {
  Object.defineProperty(target, RESTART_QUERY, { value: () => JSON.stringify(allowed()), configurable: true });
}
// Asked before anything starts, so an unanswered query must not hold the start-up.
export const VERSION_LIMIT_MS = 3_000;
export const appVersion = () => withinTime(swallowed<string>(invoke("plugin:app|version")), VERSION_LIMIT_MS);
