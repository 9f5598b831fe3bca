import { describe, expect, it, vi } from "vitest";
import { frontIsVideoSite, readingText } from "./matching";
import type { ComputerReading } from "../types";
import {
  CANCELLED_NOTE,
  CANCELLING_NOTE,
  VIDEO_OK_KEY,
  VideoPromptCheck,
  type VideoPromptEnv,
  parseAccepted,
  showsVideoSite,
} from "./video-prompt";

class MemoryStorage {
  readonly items = new Map<string, string>();
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    this.items.set(key, value);
  }
}

function setup(stored?: string, cancel: () => Promise<unknown> = async () => ({ cancelled: true })) {
  const storage = new MemoryStorage();
  if (stored !== undefined) storage.setItem(VIDEO_OK_KEY, stored);
  const world = { held: "z1" as string | null, running: true, notes: [] as (string | null)[] };
  const env: VideoPromptEnv = {
    storage,
    runningZelkInId: () => (world.running ? world.held : null),
    heldZelkInId: () => world.held,
    link: () => ({ id: "link", secret: "secret" }),
    callProcedure: vi.fn(async () => cancel()),
    errorText: (e) => (e instanceof Error ? e.message : String(e)),
    nudge: vi.fn(),
    endZelkIn: vi.fn(() => {
      world.held = null;
      prompt.zelkInEnded();
    }),
    render: vi.fn(() => world.notes.push(prompt.note)),
  };
  const prompt = new VideoPromptCheck(env);
  return { prompt, env, storage, world };
}

function reading(windows: Partial<ComputerReading["windows"][number]>[], apps: string[] = []): ComputerReading {
  return {
    apps,
    windows: windows.map((w) => ({ app: "firefox", title: "", url: "", front: false, ...w })),
    idle: { key: null, mouse: null, any: null, separate: false },
    me: "zelkin-laptop",
  };
}

describe("what shows the video site", () => {
  const cases: [string, ComputerReading, boolean][] = [
    ["the word in a window title", reading([{ title: "Cats - YouTube" }]), true],
    ["a video link in an address", reading([{ url: "https://youtu.be/dQw4w9WgXcQ" }]), true],
    ["a background window counts, not only the front one", reading([{ title: "notes", front: true }, { title: "youtube music" }]), true],
    ["a program name", reading([], ["youtube"]), true],
    ["part of a longer word does not", reading([{ title: "youtubers united" }]), false],
    ["this program's own window does not", reading([{ app: "zelkin-laptop", title: "YouTube" }]), false],
    ["nothing about it", reading([{ title: "Lecture notes", url: "https://example.org/" }]), false],
  ];
  it.each(cases)("%s", (_name, r, shows) => expect(showsVideoSite(readingText(r))).toBe(shows));

  it("a page about another site naming the video site opens the prompt but is no video site in front", () => {
    const r = reading([{ title: "Why I left YouTube - blog", url: "https://blog.example.com/left", front: true }]);
    expect(showsVideoSite(readingText(r))).toBe(true);
    expect(frontIsVideoSite(r)).toBe(false);
  });
});

describe("the stored accepted ids", () => {
  it.each([
    ["a list of texts", '["a","b"]', ["a", "b"]],
    ["not JSON", "[a", []],
    ["a list with a number", '["a",1]', []],
    ["an object", '{"a":1}', []],
    ["nothing", null, []],
  ])("%s", (_name, text, ids) => expect(parseAccepted(text)).toEqual(ids));

  it("a damaged stored value counts as empty and asks again", () => {
    const { prompt } = setup("{oops");
    prompt.checkVideoPrompt("youtube");
    expect(prompt.promptFor).toBe("z1");
  });

  it("keeps the last 50 of 51 accepted zelk ins", () => {
    const { prompt, storage, world } = setup();
    for (let i = 1; i <= 51; i += 1) {
      world.held = `z${i}`;
      prompt.zelkInStarted();
      prompt.checkVideoPrompt("YouTube");
      prompt.acceptVideoPrompt();
    }
    const kept = JSON.parse(storage.getItem(VIDEO_OK_KEY)!);
    expect(kept).toHaveLength(50);
    expect(kept[0]).toBe("z2");
    expect(kept[49]).toBe("z51");
  });

  it("a stored list longer than the page writes is cut to its last 50", () => {
    const ids = Array.from({ length: 60 }, (_, i) => `z${i}`);
    const { prompt, world } = setup(JSON.stringify(ids));
    world.held = "z9";
    prompt.checkVideoPrompt("YouTube");
    expect(prompt.promptFor).toBe("z9");
    world.held = "z10";
    prompt.zelkInStarted();
    prompt.checkVideoPrompt("YouTube");
    expect(prompt.promptFor).toBeNull();
  });

  it("unwritable storage still accepts for this page's life", () => {
    const { prompt, storage } = setup();
    storage.setItem = () => {
      throw new Error("full");
    };
    prompt.checkVideoPrompt("YouTube");
    prompt.acceptVideoPrompt();
    prompt.checkVideoPrompt("YouTube");
    expect(prompt.promptFor).toBeNull();
  });
});

describe("the prompt's lifecycle", () => {
  it("does not open before a zelk in runs", () => {
    const { prompt, world } = setup();
    world.held = null;
    prompt.checkVideoPrompt("YouTube");
    expect(prompt.promptFor).toBeNull();
    world.held = "z1";
    world.running = false;
    prompt.checkVideoPrompt("YouTube");
    expect(prompt.promptFor).toBeNull();
  });

  it("once accepted stays closed, also for a new page; opens again for the next zelk in", () => {
    const { prompt, storage, world } = setup();
    prompt.checkVideoPrompt("YouTube");
    expect(prompt.promptFor).toBe("z1");
    prompt.acceptVideoPrompt();
    prompt.checkVideoPrompt("YouTube");
    expect(prompt.promptFor).toBeNull();

    const again = new VideoPromptCheck({ ...setup().env, storage, runningZelkInId: () => world.held });
    again.checkVideoPrompt("YouTube");
    expect(again.promptFor).toBeNull();

    world.held = "z2";
    prompt.zelkInStarted();
    prompt.checkVideoPrompt("YouTube");
    expect(prompt.promptFor).toBe("z2");
  });

  it("a new zelk in and the end of one close a prompt left open", () => {
    const { prompt } = setup();
    prompt.checkVideoPrompt("YouTube");
    prompt.zelkInStarted();
    expect([prompt.promptFor, prompt.note]).toEqual([null, null]);
    prompt.checkVideoPrompt("YouTube");
    prompt.zelkInEnded();
    expect(prompt.promptFor).toBeNull();
  });
});

describe("cancelling the zelk in", () => {
  it("calls the backend, nudges, ends the zelk in and keeps the prompt up with its note", async () => {
    const { prompt, env, world, storage } = setup();
    prompt.checkVideoPrompt("YouTube");
    const pending = prompt.cancelZelkIn();
    expect([prompt.cancelling, prompt.note]).toEqual([true, CANCELLING_NOTE]);
    await pending;
    expect(env.callProcedure).toHaveBeenCalledWith("screen_link_cancel_zelk_in", { p_id: "link", p_secret: "secret", p_zelk_in_id: "z1" });
    expect(env.nudge).toHaveBeenCalledOnce();
    expect(env.endZelkIn).toHaveBeenCalledOnce();
    expect(world.held).toBeNull();
    expect([prompt.promptFor, prompt.note, prompt.cancelling]).toEqual(["z1", CANCELLED_NOTE, false]);
    expect(world.notes).toEqual([CANCELLING_NOTE, CANCELLED_NOTE]);
    // Kept in memory only until "OK".
    expect(storage.getItem(VIDEO_OK_KEY)).toBeNull();
    prompt.acceptVideoPrompt();
    expect(JSON.parse(storage.getItem(VIDEO_OK_KEY)!)).toEqual(["z1"]);
  });

  it("a failure shows the error, keeps the zelk in and both answers", async () => {
    const { prompt, env, world } = setup(undefined, async () => {
      throw new Error("slow_down");
    });
    prompt.checkVideoPrompt("YouTube");
    await prompt.cancelZelkIn();
    expect([prompt.promptFor, prompt.note, prompt.cancelling]).toEqual(["z1", "Couldn’t cancel the zelk in: slow_down", false]);
    expect(env.nudge).not.toHaveBeenCalled();
    expect(world.held).toBe("z1");
    await prompt.cancelZelkIn();
    expect(env.callProcedure).toHaveBeenCalledTimes(2);
    prompt.acceptVideoPrompt();
    expect(prompt.promptFor).toBeNull();
  });

  it("is single flight", async () => {
    const { prompt, env } = setup();
    prompt.checkVideoPrompt("YouTube");
    const first = prompt.cancelZelkIn();
    await prompt.cancelZelkIn();
    await first;
    expect(env.callProcedure).toHaveBeenCalledOnce();
  });

  it("does nothing without a prompt", async () => {
    const { prompt, env } = setup();
    await prompt.cancelZelkIn();
    expect(env.callProcedure).not.toHaveBeenCalled();
  });
});
