// The screen-reading job: a picture of every screen once a second, measured against the previous
// look at the same screen position, feeding the last-change time and the change mode.

import { ChangeMeter, type ChangeState, type SurfaceFactory, freshChangeState, idleAgo, stepChange } from "./change";
import { frontIsVideoSite } from "../computer/matching";
import type { ScreenReader } from "../computer/readings";
import {
  type CheckSettings,
  type ComputerReading,
  DEFAULT_CHANGE_SECONDS,
  DEFAULT_CHANGE_SHARE,
  type ScreenPicture,
} from "../types";

export interface ScreenEnv {
  now(): number;
  // The host command `screens`, given the generation of the held screen list (0: none).
  screens(since: number): Promise<ArrayBuffer>;
  readScreens: ScreenReader;
  makeSurface: SurfaceFactory;
  zelkInRunning(): boolean;
  // The held computer reading, or null.
  lastReading(): ComputerReading | null;
  // The link's settings (any field may be missing); null without a link.
  linkSettings(): CheckSettings | null;
}

export interface ScreenHooks {
  // Snapshot pictures of this screen list, when due. Not waited for: encoding may be slow or stuck,
  // and the screen readings must stay fresh whatever it does.
  takeSnapshots?(screens: ScreenPicture[], t: number): Promise<void> | void;
}

export class ScreenChecks {
  readonly meters: ChangeMeter[] = [];
  // The last screen list, in reply order; null when none is held.
  screenList: ScreenPicture[] | null = null;
  screenListAt = 0;
  // The host's name for the held screen list: with it, screens nothing was drawn on come back as
  // unchanged, that is as the same picture objects, which the meters and snapshots know.
  screenGeneration = 0;
  inProgress = false;
  // Time of the last screen reading in which any meter saw change; 0 for never.
  lastChangeAt = 0;
  change: ChangeState = freshChangeState();
  hooks: ScreenHooks = {};

  constructor(private readonly env: ScreenEnv) {}

  async readScreens(): Promise<void> {
    if (this.inProgress) return;
    this.inProgress = true;
    try {
      const held = this.screenList;
      const reply = await this.env.screens(held ? this.screenGeneration : 0);
      const { generation, pictures } = this.env.readScreens(reply, held);
      this.screenList = pictures;
      this.screenGeneration = generation;
      const t = this.env.now();
      this.screenListAt = t;
      let biggestShare = 0;
      pictures.forEach((picture, position) => {
        const meter = (this.meters[position] ??= new ChangeMeter(this.env.makeSurface));
        const result = meter.measure(picture);
        if (!result) return;
        if (result.changed) this.lastChangeAt = t;
        biggestShare = Math.max(biggestShare, result.changedShare);
      });
      this.evaluateChange(t, biggestShare);
      void Promise.resolve(this.hooks.takeSnapshots?.(pictures, t)).catch((error: unknown) =>
        console.error("Looking at the screen failed", error),
      );
    } catch (error) {
      console.error("Looking at the screen failed", error);
    } finally {
      this.inProgress = false;
    }
  }

  evaluateChange(now: number, biggestShare: number): void {
    const s = this.env.linkSettings();
    const reading = this.env.lastReading();
    stepChange(this.change, {
      now,
      biggestShare,
      mode: s?.changeMode === "off" || s?.changeMode === "live" ? s.changeMode : "shadow",
      windowMs: (s?.changeSeconds ?? DEFAULT_CHANGE_SECONDS) * 1000,
      threshold: s?.changeShare ?? DEFAULT_CHANGE_SHARE,
      zelkInRunning: this.env.zelkInRunning(),
      anyAgo: reading ? idleAgo(reading.idle).anyAgo : null,
      frontIsVideoSite: reading ? frontIsVideoSite(reading) : false,
    });
  }

  get liveFlag(): boolean {
    return this.change.liveFlag;
  }

  get shadowCount(): number {
    return this.change.shadowCount;
  }

  zelkInStarted(): void {
    this.change = freshChangeState();
  }

  // The reading gate shut while no zelk in runs. The meters keep their thumbnails.
  dropScreens(): void {
    this.screenList = null;
    this.screenGeneration = 0;
  }
}
