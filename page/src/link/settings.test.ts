// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { testPage, useChecks, type TestPage } from "./test-page";
import { FakeBackend, NoAnswer } from "./fake-backend";
import {
  fillAboutNumbers,
  listOf,
  numberRule,
  parseSettings,
  settingsFetchDue,
  textList,
  webAddress,
} from "./settings";
import { linkState, resetLinkStateForTests, settingsState, type ScreenSettings } from "./state";

describe("number rule", () => {
  it.each([
    [7, 5, 1, 60, 7],
    ["7", 5, 1, 60, 7],
    ["  7  ", 5, 1, 60, 7],
    ["seven", 5, 1, 60, 5],
    ["", 10, 0, 300, 0],
    [null, 10, 0, 300, 0],
    [true, 5, 1, 60, 1],
    [false, 2, 0, 20, 0],
    [undefined, 5, 1, 60, 5],
    [1, 5, 1, 60, 1],
    [60, 5, 1, 60, 60],
    // Out of range gives the default, not the bound.
    [0, 5, 1, 60, 5],
    [61, 5, 1, 60, 5],
    [21, 2, 0, 20, 2],
    [Infinity, 5, 1, 1e9, 5],
    [NaN, 5, 1, 60, 5],
    [2.5, 5, 1, 60, 2.5],
    [[7], 5, 1, 60, 5],
    [{}, 5, 1, 60, 5],
  ])("%j (default %d, %d to %d) → %d", (value, fallback, lo, hi, expected) => {
    expect(numberRule(value, fallback, lo, hi)).toBe(expected);
  });
});

describe("list rule", () => {
  it.each([
    [["Netflix ", " TWITCH"], ["netflix", "twitch"]],
    ['["A", "b "]', ["a", "b"]],
    ["not json", []],
    ['{"a": 1}', []],
    [{ a: 1 }, []],
    [null, []],
    [undefined, []],
    [["x", 3, null, "", "  ", "x"], ["x", "x"]],
  ])("%j → %j", (value, expected) => {
    expect(textList(value)).toEqual(expected);
  });

  it("keeps non-text entries for lists of objects", () => {
    expect(listOf('[{"name":"x"}, 2]')).toEqual([{ name: "x" }, 2]);
  });
});

describe("parseSettings", () => {
  const defaults: ScreenSettings = {
    blocklist: ["tv episode"],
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

  it("an empty reply gives every default; a null reply fails", () => {
    expect(parseSettings({})).toEqual(defaults);
    expect(parseSettings(null)).toBeNull();
  });

  it.each<[string, unknown, Partial<ScreenSettings>]>([
    ["percent 25", { change: { percent: 25 } }, { changeShare: 0.25 }],
    ["percent 0", { change: { percent: 0 } }, { changeShare: 0.1 }],
    ["percent 150", { change: { percent: 150 } }, { changeShare: 0.1 }],
    ["allowance 21", { settings: { warning_allowance: 21 } }, { warningAllowance: 2 }],
    ["reshare 0", { settings: { reshare_seconds: 0 } }, { reshareSeconds: 0 }],
    ["reshare null", { settings: { reshare_seconds: null } }, { reshareSeconds: 0 }],
    ["allowance null", { settings: { warning_allowance: null } }, { warningAllowance: 0 }],
    ["warning as text", { settings: { warning_seconds: "7" } }, { warningSeconds: 7 }],
    ["warning not a number", { settings: { warning_seconds: "soon" } }, { warningSeconds: 5 }],
    ["mode LIVE", { change: { mode: "LIVE" } }, { changeMode: "shadow" }],
    ["mode live", { change: { mode: "live" } }, { changeMode: "live" }],
    ["mode off", { change: { mode: "off" } }, { changeMode: "off" }],
    ["memory", { memory: { seconds: 300, every_seconds: 31 } }, { memorySeconds: 300, memoryEverySeconds: 2 }],
    ["lost", { settings: { lost_seconds: 3600, snapshot_seconds: 1 } }, { lostSeconds: 3600, snapshotSeconds: 10 }],
    ["change seconds", { change: { seconds: 2 } }, { changeSeconds: 10 }],
    ["blocklist text", { blocklist: '[" Netflix", "TWITCH "]' }, { blocklist: ["netflix", "twitch", "tv episode"] }],
    ["blocklist twice", { blocklist: ["tv episode"] }, { blocklist: ["tv episode", "tv episode"] }],
    ["sites", { sites: ["Khan Academy "] }, { sites: ["khan academy"] }],
    ["app url https", { app_url: " https://zelk.in/get " }, { appUrl: "https://zelk.in/get" }],
    ["app url other scheme", { app_url: "ftp://zelk.in/get" }, { appUrl: "" }],
    ["app url not text", { app_url: 5 }, { appUrl: "" }],
    ["settings not an object", { settings: "x", change: [1] }, {}],
  ])("%s", (_name, reply, changed) => {
    expect(parseSettings(reply)).toEqual({ ...defaults, ...changed });
  });

  it("keeps apps with a text name, with their text entries", () => {
    const apps = parseSettings({
      apps: [
        { name: "Steam", win: ["steam.exe", 3], mac: "x", linux: ["steam", null, "steamwebhelper"] },
        { name: 4, linux: ["x"] },
        "x",
        { name: "Epic", mac: ["Epic Games"] },
        { name: "Discord", linux: "discord" },
        { name: "Slack", linux: { slack: true } },
      ],
    })!.apps;
    expect(apps).toEqual([
      { name: "Steam", win: ["steam.exe"], mac: [], linux: ["steam", "steamwebhelper"] },
      { name: "Epic", win: [], mac: ["Epic Games"], linux: [] },
      { name: "Discord", win: [], mac: [], linux: [] },
      { name: "Slack", win: [], mac: [], linux: [] },
    ]);
  });

  it("normalises addresses", () => {
    expect(webAddress("HTTPS://Zelk.IN")).toBe("https://zelk.in/");
  });
});

describe("fetching", () => {
  let page: TestPage;
  beforeEach(() => {
    resetLinkStateForTests();
    page = testPage();
  });

  const link = () => ({
    id: "l", code: "abcdef", secret: "s", createdAt: 0, expiresInSeconds: 600, claimed: false, username: null,
  });

  it("applies a reply to the link, the snapshot memory and the about dialog", async () => {
    document.body.innerHTML = `<span data-setting="warning">5</span><span data-setting="lost">60</span>
      <span data-setting="other">x</span><span data-setting="reshare">10</span>`;
    const kept: number[] = [];
    useChecks(page, { keepSnapshotsFor: (ms) => kept.push(ms) });
    new FakeBackend()
      .on("screen_settings", () => ({ memory: { seconds: 45 }, settings: { warning_seconds: 8, reshare_seconds: 0 } }))
      .install();
    linkState.current = link();
    await page.settings.fetchSettings();
    expect(linkState.current.warningSeconds).toBe(8);
    expect(linkState.current.blocklist).toEqual(["tv episode"]);
    expect(kept).toEqual([45_000]);
    expect(settingsState.loaded).toBe(true);
    const texts = Array.from(document.querySelectorAll("[data-setting]"), (e) => e.textContent);
    expect(texts).toEqual(["8", "60", "x", "0"]);
  });

  it("a failed fetch keeps the earlier values and the flag", async () => {
    new FakeBackend()
      .on("screen_settings", () => {
        throw new NoAnswer();
      })
      .install();
    linkState.current = { ...link(), warningSeconds: 9 };
    await page.settings.fetchSettings();
    expect(linkState.current.warningSeconds).toBe(9);
    expect(settingsState.loaded).toBe(false);
  });

  it("a reply that arrives after the link was dropped is dropped", async () => {
    let answer!: (v: unknown) => void;
    new FakeBackend().on("screen_settings", () => new Promise((r) => (answer = r))).install();
    linkState.current = link();
    const fetching = page.settings.fetchSettings();
    await new Promise((r) => setTimeout(r, 10));
    linkState.current = null;
    answer({});
    await fetching;
    expect(settingsState.loaded).toBe(false);
  });

  it("an element whose value is missing keeps its text", () => {
    document.body.innerHTML = `<span data-setting="lost">60</span><span data-setting="warning">5</span>`;
    linkState.current = { ...link(), warningSeconds: 5, blocklist: [], snapshotSeconds: 10 };
    fillAboutNumbers();
    expect(document.querySelector('[data-setting="lost"]')!.textContent).toBe("60");
  });

  it.each([
    [false, 0, 10_001, true],
    [false, 0, 10_000, false],
    [true, 0, 600_000, false],
    [true, 0, 600_001, true],
  ])("loaded %s, last fetch at %d, now %d → due %s", (loaded, last, now, due) => {
    linkState.current = link();
    settingsState.loaded = loaded;
    settingsState.lastFetchAt = last;
    expect(settingsFetchDue(now)).toBe(due);
    linkState.current = null;
    expect(settingsFetchDue(now)).toBe(false);
  });
});
