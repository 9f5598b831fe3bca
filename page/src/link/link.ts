// The link between this laptop and one account: making, remembering, renewing and ending it.

import QRCode from "qrcode";
import { BackendError, errorText, type Procedures } from "./backend";
import type { NudgeChannel } from "./nudge";
import {
  PROVISIONAL_SETTINGS,
  type Settings,
  fillAboutNumbers,
  numberRule,
  parseSettings,
  webAddress,
} from "./settings";
import {
  claimedAnywhere,
  linkState,
  settingsState,
  zelkInRunning,
  type AgreementState,
  type CurrentLink,
  type LinkRecord,
} from "./state";
import type { ZelkIns } from "./zelk-ins";
import { pageStorage, storedObject } from "../host/storage";

export const LINK_STORAGE_KEY = "zelkin-screen-link";

// A stored value counts only when it parses and its `id` and `secret` are texts.
export function parseLinkRecord(text: string | null): LinkRecord | null {
  const o = storedObject(text);
  if (!o) return null;
  if (typeof o.id !== "string" || typeof o.secret !== "string") return null;
  return {
    id: o.id,
    code: typeof o.code === "string" ? o.code : "",
    secret: o.secret,
    createdAt: typeof o.createdAt === "number" && Number.isFinite(o.createdAt) ? o.createdAt : 0,
    expiresInSeconds: numberRule(o.expiresInSeconds, 600, 60, 3600),
    claimed: o.claimed === true,
    username: typeof o.username === "string" ? o.username : null,
  };
}

export function readLinkRecord(): LinkRecord | null {
  try {
    return parseLinkRecord(pageStorage()?.getItem(LINK_STORAGE_KEY) ?? null);
  } catch {
    return null;
  }
}

// Only the record's own fields, in their order; the merged settings are never stored.
export function recordOf(link: LinkRecord): LinkRecord {
  return {
    id: link.id,
    code: link.code,
    secret: link.secret,
    createdAt: link.createdAt,
    expiresInSeconds: link.expiresInSeconds,
    claimed: link.claimed,
    username: link.username,
  };
}

export function writeLinkRecord(link: LinkRecord): void {
  try {
    pageStorage()?.setItem(LINK_STORAGE_KEY, JSON.stringify(recordOf(link)));
  } catch {
    // Storage unavailable: the link works for this run and is not remembered.
  }
}

export function removeLinkRecord(): void {
  try {
    pageStorage()?.removeItem(LINK_STORAGE_KEY);
  } catch {
    // ignored
  }
}

export function deviceLabel(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  const platform = ua.includes("windows") ? "Windows" : ua.includes("macintosh") ? "Mac" : "Computer";
  return `${platform} · Zelk In app`;
}

export function codeText(code: string): string {
  return `${code.slice(0, 3)} ${code.slice(3)}`;
}

// The QR picture's address: the code, and the link's claim token as a query, so that a phone
// reading the address as before still finds the code in its path. A scanned claim carries the
// token, which no stranger can guess, so no guessing budget of the backend holds it back.
export function qrContent(code: string, claim = ""): string {
  return claim ? `zelkin://screen/${code}?claim=${claim}` : `zelkin://screen/${code}`;
}

// The claim token the backend derives from the same secret: the first 16 bytes of SHA-256 over
// "zelkin-qr-claim:" and the secret, in lower-case hex. It proves sight of this laptop's screen
// and reveals nothing of the secret.
export async function claimToken(secret: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(`zelkin-qr-claim:${secret}`));
  return Array.from(new Uint8Array(digest).slice(0, 16), (b) => b.toString(16).padStart(2, "0")).join("");
}

export const QR_OPTIONS = {
  type: "image/png" as const,
  width: 200,
  margin: 1,
  errorCorrectionLevel: "M" as const,
  color: { dark: "#2e2117", light: "#fffbe6" },
};

export async function qrPicture(link: Pick<LinkRecord, "code" | "secret">): Promise<string> {
  return QRCode.toDataURL(qrContent(link.code, await claimToken(link.secret)), QR_OPTIONS);
}

function element<T extends HTMLElement>(id: string): T | null {
  return typeof document !== "undefined" ? (document.getElementById(id) as T | null) : null;
}

// The QR picture and the code text of a link; kept in `linkState` for the render too.
export async function drawCode(link: LinkRecord): Promise<void> {
  const text = codeText(link.code);
  const codeEl = element("code");
  if (codeEl && codeEl.textContent !== text) codeEl.textContent = text;
  try {
    const picture = await qrPicture(link);
    if (linkState.current?.id !== link.id) return;
    linkState.qrDataUrl = picture;
    linkState.qrCode = link.code;
    const img = element<HTMLImageElement>("qr");
    if (img && img.getAttribute("src") !== picture) img.src = picture;
  } catch (e) {
    console.error("Drawing the QR picture failed", e);
  }
}

function clearDrawnCode(): void {
  linkState.qrDataUrl = "";
  linkState.qrCode = "";
  const img = element<HTMLImageElement>("qr");
  if (img?.hasAttribute("src")) img.removeAttribute("src");
  const codeEl = element("code");
  if (codeEl && codeEl.textContent !== "") codeEl.textContent = "";
}

// No link, not claimed, nothing heard, no agreement.
function dropLink(): void {
  linkState.current = null;
  linkState.claimed = false;
  linkState.username = null;
  linkState.heard = false;
  linkState.agreement = null;
  clearDrawnCode();
}

export const CREATE_BUSY_TEXT = "The server is busy. Trying again in a few seconds…";
export const UNLINKED_TEXT = "This laptop was unlinked. Link it again with the new code.";

function olderCreateForm(e: unknown): boolean {
  if (!(e instanceof BackendError)) return false;
  const m = e.message.toLowerCase();
  return m.includes("p_program") || m.includes("could not find the function");
}

function linkFromReply(reply: unknown): CurrentLink {
  const settings = parseSettings(reply);
  if (!settings) throw new Error("The server sent no code.");
  const r = reply as Record<string, unknown>;
  if (typeof r.id !== "string" || typeof r.code !== "string" || typeof r.secret !== "string") {
    throw new Error("The server sent an incomplete code.");
  }
  return {
    id: r.id,
    code: r.code,
    secret: r.secret,
    createdAt: Date.now(),
    expiresInSeconds: numberRule(r.expires_in_seconds, 600, 60, 3600),
    claimed: false,
    username: null,
    ...settings,
  };
}

// An unclaimed code is replaced 5 seconds before its lifetime ends.
export function renewalDue(now: number): boolean {
  const link = linkState.current;
  if (!link || claimedAnywhere()) return false;
  return now - link.createdAt > link.expiresInSeconds * 1000 - 5000;
}

export function agreementFrom(value: unknown): AgreementState | null {
  if (!value || typeof value !== "object") return null;
  const o = value as Record<string, unknown>;
  return {
    needed: o.needed === true,
    version: numberRule(o.version, 1, 1, 1_000_000),
    termsUrl: webAddress(o.terms_url),
    privacyUrl: webAddress(o.privacy_url),
  };
}

export interface AgreeTicks {
  adult: boolean;
  terms: boolean;
  screen: boolean;
}

const TICK_IDS = { adult: "agree-adult", terms: "agree-terms", screen: "agree-screen" } as const;

export function readTicks(): AgreeTicks {
  const ticked = (id: string) => element<HTMLInputElement>(id)?.checked === true;
  return { adult: ticked(TICK_IDS.adult), terms: ticked(TICK_IDS.terms), screen: ticked(TICK_IDS.screen) };
}

function untickAll(): void {
  for (const id of Object.values(TICK_IDS)) {
    const box = element<HTMLInputElement>(id);
    if (box) box.checked = false;
  }
}

export const DOCUMENTS_CHANGED_TEXT = "The documents changed just now. Please read them again and tick the boxes.";

export const STOP_RUNNING_QUESTION = "A zelk in is running. Stopping now counts as a distraction. Stop anyway?";
export const STOP_QUESTION = "Stop the checks and unlink this laptop? Next time you’ll scan a new code.";

// The link check: every answer is HMAC-SHA256 of the backend's last challenge, keyed with the
// link's secret, in lower-case hex. The first call has no challenge to answer.
export async function challengeAnswer(nonce: string | null, secret: string): Promise<string | null> {
  if (nonce === null) return null;
  const enc = new TextEncoder();
  const key = await crypto.subtle.importKey("raw", enc.encode(secret), { name: "HMAC", hash: "SHA-256" }, false, [
    "sign",
  ]);
  const mac = new Uint8Array(await crypto.subtle.sign("HMAC", key, enc.encode(nonce)));
  return Array.from(mac, (b) => b.toString(16).padStart(2, "0")).join("");
}

export interface LinkParts {
  backend: Procedures;
  settings: Pick<Settings, "fetchSettings">;
  zelkIns: Pick<ZelkIns, "end">;
  phone: Pick<NudgeChannel, "follow" | "nudge">;
  // Asks for a report turn (reporting's single-flight queue).
  requestReport(): void;
  render(): void;
}

// The link's actions: making, restoring and ending it, the agreement, and the link check.
export class Link {
  // The backend's last challenge for the link check.
  private readonly challenge = { linkId: "", nonce: null as string | null };

  constructor(private readonly parts: LinkParts) {}

  // Drops the current link and asks for a new one; one creation at a time. `keepMessage` keeps
  // an "unlinked" message up beside the new code until the phone claims it.
  async makeLink(endOld: boolean, keepMessage = false): Promise<void> {
    if (linkState.making) return;
    linkState.making = true;
    linkState.makingStartedAt = Date.now();
    try {
      const old = linkState.current;
      if (endOld && old) {
        void this.parts.backend.call("screen_link_end", { p_id: old.id, p_secret: old.secret }).catch(() => {});
      }
      dropLink();
      this.parts.zelkIns.end();
      removeLinkRecord();
      this.parts.phone.follow(null);
      this.parts.render();

      const device = deviceLabel(typeof navigator !== "undefined" ? navigator.userAgent : "");
      let reply: unknown;
      try {
        reply = await this.parts.backend.call("screen_link_create", {
          p_device: device,
          p_program: "app",
          p_version: linkState.version,
        });
      } catch (e) {
        if (!olderCreateForm(e)) throw e;
        reply = await this.parts.backend.call("screen_link_create", { p_device: device });
      }
      if (linkState.stopped) return;
      const link = linkFromReply(reply);
      linkState.current = link;
      settingsState.loaded = true;
      if (!keepMessage) linkState.message = null;
      writeLinkRecord(link);
      void this.parts.settings.fetchSettings();
      fillAboutNumbers();
      this.parts.phone.follow(link.id);
      await drawCode(link);
      this.parts.requestReport();
    } catch (e) {
      linkState.message =
        e instanceof BackendError && e.code === "slow_down"
          ? CREATE_BUSY_TEXT
          : `Couldn’t make a code: ${errorText(e)} Trying again…`;
    } finally {
      linkState.making = false;
      this.parts.render();
    }
  }

  // At start-up: the stored link with provisional settings, or a new link.
  async restoreLink(): Promise<void> {
    const record = readLinkRecord();
    if (!record) {
      void this.makeLink(false);
      return;
    }
    linkState.current = { ...record, ...PROVISIONAL_SETTINGS };
    void this.parts.settings.fetchSettings();
    linkState.claimed = false;
    linkState.username = record.username;
    fillAboutNumbers();
    this.parts.phone.follow(record.id);
    await drawCode(record);
    this.parts.requestReport();
  }

  async agree(ticks: AgreeTicks = readTicks()): Promise<void> {
    const link = linkState.current;
    const agreement = linkState.agreement;
    if (!link || !agreement || linkState.agreeSaving) return;
    if (!ticks.adult || !ticks.terms || !ticks.screen) return;
    linkState.agreeSaving = true;
    linkState.agreeMessage = null;
    this.parts.render();
    try {
      await this.parts.backend.call("screen_link_agree", {
        p_id: link.id,
        p_secret: link.secret,
        p_version: agreement.version,
        p_adult: ticks.adult,
        p_terms: ticks.terms,
        p_screen: ticks.screen,
      });
      if (linkState.agreement) linkState.agreement.needed = false;
      this.parts.requestReport();
    } catch (e) {
      if (e instanceof BackendError && e.code === "documents_changed") {
        untickAll();
        linkState.agreeMessage = DOCUMENTS_CHANGED_TEXT;
        this.parts.requestReport();
      } else {
        linkState.agreeMessage = `Couldn’t save that: ${errorText(e)}`;
      }
    } finally {
      linkState.agreeSaving = false;
      this.parts.render();
    }
  }

  async stopAndUnlink(ask: (question: string) => boolean = (q) => window.confirm(q)): Promise<void> {
    if (!ask(zelkInRunning() ? STOP_RUNNING_QUESTION : STOP_QUESTION)) return;
    const old = linkState.current;
    linkState.stopped = true;
    dropLink();
    this.parts.zelkIns.end();
    removeLinkRecord();
    if (old) {
      try {
        await this.parts.backend.call("screen_link_end", { p_id: old.id, p_secret: old.secret });
      } catch {
        // The link is dropped here all the same.
      }
    }
    // "Start again" during the end call has made a new link, whose channel stays.
    if (linkState.stopped && linkState.current === null) {
      this.parts.phone.nudge();
      this.parts.phone.follow(null);
    }
    this.parts.render();
  }

  startAgain(): void {
    linkState.stopped = false;
    linkState.message = null;
    void this.makeLink(false);
  }

  // The backend no longer knows the link.
  async unlinkedByBackend(): Promise<void> {
    const wasClaimed = claimedAnywhere();
    linkState.message = wasClaimed ? UNLINKED_TEXT : null;
    await this.makeLink(false, wasClaimed);
  }

  async linkCheck(): Promise<void> {
    const link = linkState.current;
    if (!link) return;
    try {
      const nonce = this.challenge.linkId === link.id ? this.challenge.nonce : null;
      const answer = await challengeAnswer(nonce, link.secret);
      const reply = await this.parts.backend.call("screen_link_check", { p_id: link.id, p_secret: link.secret, p_answer: answer });
      const next = reply && typeof reply === "object" ? (reply as { nonce?: unknown }).nonce : undefined;
      this.challenge.linkId = link.id;
      this.challenge.nonce = typeof next === "string" ? next : null;
    } catch (e) {
      console.warn("Code check not done:", errorText(e));
    }
  }
}
