// The video prompt: the first time the video site shows up during a zelk in, the page asks the
// user to accept it for this zelk in or to cancel the zelk in from the laptop.

import type { VideoPrompt, ZelkInPart } from "../../link/parts";
import { findNames, videoIds } from "./matching";

export const VIDEO_OK_KEY = "zelkin-screen-youtube-ok";
export const VIDEO_OK_KEPT = 50;
export const VIDEO_NAME = "youtube";

export const CANCELLING_NOTE = "Cancelling the zelk in…";
export const CANCELLED_NOTE = "Zelk in cancelled. Your phone shows it now.";
export const CANCEL_FAILED_NOTE = "Couldn’t cancel the zelk in: ";

export interface PromptStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface VideoPromptEnv {
  storage: PromptStorage | null;
  // The id of the held zelk in while it runs; null otherwise.
  runningZelkInId(): string | null;
  // The id of the held zelk in, running or not.
  heldZelkInId(): string | null;
  link(): { id: string; secret: string } | null;
  callProcedure(name: string, args: Record<string, unknown>): Promise<unknown>;
  errorText(error: unknown): string;
  nudge(): void;
  // Ends the held zelk in as a reply without one would.
  endZelkIn(): void;
  render(): void;
}

// The reading text (not lower-cased) names the video site or links to a video.
export function showsVideoSite(text: string): boolean {
  return findNames(text.toLowerCase(), [VIDEO_NAME]).length > 0 || videoIds(text).length > 0;
}

// Anything but a JSON list of texts counts as no accepted ids.
export function parseAccepted(text: string | null): string[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  return Array.isArray(value) && value.every((v) => typeof v === "string") ? (value as string[]) : [];
}

export class VideoPromptCheck implements VideoPrompt, ZelkInPart {
  promptFor: string | null = null;
  note: string | null = null;
  cancelling = false;
  // Insertion order, no repeats.
  private readonly accepted: string[];

  constructor(private readonly env: VideoPromptEnv) {
    let stored: string | null = null;
    try {
      stored = env.storage?.getItem(VIDEO_OK_KEY) ?? null;
    } catch {
      // Unreadable storage: nothing accepted yet.
    }
    // The page never stores more than the last 50; a longer list was not written by it.
    this.accepted = [...new Set(parseAccepted(stored))].slice(-VIDEO_OK_KEPT);
  }

  videoPrompt(): { promptFor: string | null; note: string | null; cancelling: boolean } {
    return { promptFor: this.promptFor, note: this.note, cancelling: this.cancelling };
  }

  isAccepted(zelkInId: string): boolean {
    return this.accepted.includes(zelkInId);
  }

  // Given the reading text, not lower-cased; run at the end of each evaluation step.
  checkVideoPrompt(text: string): void {
    const id = this.env.runningZelkInId();
    if (id === null || this.isAccepted(id) || this.promptFor === id) return;
    if (!showsVideoSite(text)) return;
    this.promptFor = id;
    this.note = null;
  }

  // "OK".
  acceptVideoPrompt(): void {
    const id = this.promptFor;
    if (id === null) return;
    this.remember(id);
    try {
      this.env.storage?.setItem(VIDEO_OK_KEY, JSON.stringify(this.accepted.slice(-VIDEO_OK_KEPT)));
    } catch {
      // Full or refused storage: accepted for this page's life only.
    }
    this.promptFor = null;
    this.env.render();
  }

  // "Cancel the zelk in".
  async cancelZelkIn(): Promise<void> {
    const id = this.promptFor;
    const link = this.env.link();
    if (id === null || link === null || this.cancelling) return;
    this.cancelling = true;
    this.note = CANCELLING_NOTE;
    this.env.render();
    try {
      await this.env.callProcedure("screen_link_cancel_zelk_in", { p_id: link.id, p_secret: link.secret, p_zelk_in_id: id });
      this.note = CANCELLED_NOTE;
      this.env.nudge();
      if (this.env.heldZelkInId() === id) this.env.endZelkIn();
      // Ending the zelk in closes the prompt; it stays up to show the note until "OK".
      this.promptFor = id;
      this.remember(id);
    } catch (error) {
      this.note = CANCEL_FAILED_NOTE + this.env.errorText(error);
    } finally {
      this.cancelling = false;
      this.env.render();
    }
  }

  zelkInStarted(): void {
    this.promptFor = null;
    this.note = null;
  }

  zelkInEnded(): void {
    this.promptFor = null;
  }

  private remember(id: string): void {
    if (!this.accepted.includes(id)) this.accepted.push(id);
  }
}
