// When the laptop was last used and when a key was last pressed, worked out after every computer
// reading. Coming back to the laptop after a pause during a zelk in is a resume: the phone hears
// of it at once instead of at the next report period.

import type { Activity } from "../../link/parts";
import { idleAgo } from "../screens/change";
import { frontIsVideoSite } from "./matching";
import type { ComputerReading, IdleTimes } from "../types";

// A screen change this recent makes a video site in front count as use: watching is using.
export const VIDEO_CHANGE_MS = 3000;
// A jump of the activity time this large is a resume.
export const ACTIVE_RESUME_MS = 10_000;
// The same for the typing time; a pause in typing is noticed sooner than one of the mouse.
export const TYPED_RESUME_MS = 5000;

export interface ActivityFacts {
  // The reading time, laptop clock ms.
  t: number;
  idle: IdleTimes;
  frontIsVideoSite: boolean;
  // The last screen reading in which any screen changed; 0 for never.
  lastChangeAt: number;
  zelkInRunning: boolean;
}

// Both times only move forward and live as long as the page, across zelk ins.
export class ActivityTimes {
  lastActiveAt: number | null = null;
  lastTypedAt: number | null = null;

  // Returns whether this reading is a resume.
  step(f: ActivityFacts): boolean {
    const { anyAgo, keyAgo } = idleAgo(f.idle);
    let resume = false;

    let active: number | null = null;
    if (f.frontIsVideoSite && f.t - f.lastChangeAt < VIDEO_CHANGE_MS) active = f.t;
    else if (anyAgo !== null) active = f.t - anyAgo * 1000;
    if (active !== null && (this.lastActiveAt === null || active > this.lastActiveAt)) {
      // The first activity time only sets the time: there is no pause to come back from.
      if (f.zelkInRunning && this.lastActiveAt !== null && active - this.lastActiveAt >= ACTIVE_RESUME_MS) resume = true;
      this.lastActiveAt = active;
    }

    const typed = keyAgo !== null ? f.t - keyAgo * 1000 : null;
    if (typed !== null && (this.lastTypedAt === null || typed > this.lastTypedAt)) {
      if (f.zelkInRunning && (this.lastTypedAt === null || typed - this.lastTypedAt >= TYPED_RESUME_MS)) resume = true;
      this.lastTypedAt = typed;
    }
    return resume;
  }
}

export interface ActivityEnv {
  // The computer reading just made.
  lastReading(): ComputerReading | null;
  // The last screen reading in which any screen changed; 0 for never.
  lastChangeAt(): number;
  zelkInRunning(): boolean;
  // Asks for a report; settles when the turn that carries this request has ended.
  requestReport(): Promise<void>;
  nudgePhone(): void;
}

// Run by the computer-reading job after each reading.
export class ActivityCheck implements Activity {
  readonly times = new ActivityTimes();

  constructor(private readonly env: ActivityEnv) {}

  evaluateActivity(t: number): void {
    const reading = this.env.lastReading();
    if (!reading) return;
    const resume = this.times.step({
      t,
      idle: reading.idle,
      frontIsVideoSite: frontIsVideoSite(reading),
      lastChangeAt: this.env.lastChangeAt(),
      zelkInRunning: this.env.zelkInRunning(),
    });
    if (!resume) return;
    // The phone hears of the resume once the report that carries it has gone out.
    this.env.requestReport().then(
      () => this.env.nudgePhone(),
      (error) => console.error("Report request failed", error),
    );
  }

  lastActiveAt(): number | null {
    return this.times.lastActiveAt;
  }

  lastTypedAt(): number | null {
    return this.times.lastTypedAt;
  }
}
