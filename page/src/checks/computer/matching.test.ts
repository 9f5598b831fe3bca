import { describe, expect, it } from "vitest";
import {
  BROWSER_APPS,
  addressFromText,
  appsAndSites,
  findNames,
  foundNames,
  frontIsVideoSite,
  frontShowsStudy,
  hasWholeWord,
  hostOf,
  isBrowserWindow,
  mergeFound,
  openList,
  readingText,
  siteNames,
  videoIds,
} from "./matching";
import type { ComputerReading, WindowInfo } from "../types";

const idle = { key: null, mouse: null, any: null, separate: false };
const win = (app: string, title: string, url = "", front = false): WindowInfo => ({ app, title, url, front });
const reading = (windows: WindowInfo[], apps: string[] = [], me = "zelkin-laptop"): ComputerReading => ({
  apps,
  windows,
  idle,
  me,
});

describe("findNames: whole words", () => {
  it.each([
    ["empty text finds nothing", "", ["chess", "tv episode"], []],
    ["empty name never found", "a b", ["", "a"], ["a"]],
    ["domain-like text", "chess.example", ["chess"], ["chess"]],
    ["underscore is a boundary", "play_chess", ["chess"], ["chess"]],
    ["inside a longer word", "chessboard", ["chess"], []],
    ["later whole word counts", "chessboard chess", ["chess"], ["chess"]],
    ["single letter between bars", "x | y", ["x"], ["x"]],
    ["single letter inside a word", "fox", ["x"], []],
    ["news not in newsletter", "newsletter", ["news"], []],
    ["news in my-news_feed", "my-news_feed", ["news"], ["news"]],
    ["overlapping occurrences", "aaa aa", ["aa"], ["aa"]],
    ["overlap where only the later one is whole", "xaba ab", ["ab"], ["ab"]],
    ["upper case is not a word character", "Chess", ["hess"], ["hess"]],
    ["non-ASCII letters are boundaries", "échecs", ["checs"], ["checs"]],
    ["digits are word characters", "chess2", ["chess"], []],
    ["case-sensitive", "CHESS", ["chess"], []],
    ["list order kept, repeats kept", "b a", ["a", "b", "a"], ["a", "b", "a"]],
    ["at text end", "play chess", ["chess"], ["chess"]],
    ["name with spaces", "watch netflix now", ["netflix now"], ["netflix now"]],
  ])("%s", (_label, text, names, expected) => {
    expect(findNames(text, names)).toEqual(expected);
  });
});

describe("findNames over a long list", () => {
  // Long lists go through a pair index of the text; it must find exactly what a plain scan finds.
  it("agrees with a scan of each name on random texts", () => {
    let seed = 7;
    const pick = (s: string) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return s[seed % s.length];
    };
    const make = (len: number) => Array.from({ length: len }, () => pick("aab1 -.éA\u{1F600}")).join("");
    for (let round = 0; round < 200; round += 1) {
      const text = make(1 + (round % 60));
      const names = Array.from({ length: 40 }, (_, i) => make(1 + (i % 4)));
      expect(findNames(text, names)).toEqual(names.filter((n) => hasWholeWord(text, n)));
    }
  });

  it("keeps list order and repeats, and searches episodes, with a long list", () => {
    const names = [...Array.from({ length: 30 }, (_, i) => `n${i}`), "tv episode", "n3", ""];
    expect(findNames("n3 s01e02 n29 n2x", names)).toEqual(["n3", "n29", "tv episode", "n3"]);
  });
});

describe("findNames: episode patterns", () => {
  const ep = (text: string) => findNames(text, ["tv episode"]).length === 1;
  it.each([
    "s01e02",
    "s1 e2",
    "so1ep03",
    "s02 – e10",
    "s3.ep.4",
    "s01e02 - the pilot",
    "show s01episode003",
    "s1-e2",
    "s01:e02",
    "s1 e o2",
    "(s01e02)",
    "season 2 episode 5",
    "series 1, ep. 3",
    "season 10 - episode 100",
    "season2episode5",
    "season 3 ep 7x",
  ])("matches %j", (text) => {
    expect(ep(text)).toBe(true);
  });

  it.each([
    "s2024e01",
    "season 123 episode 4",
    "xs01e02",
    "s01e02x",
    "s01e1234",
    "S01E02",
    "season 1 episode 1234",
    "s01   e02",
    "season 1 ,, episode 2",
    "the tv episode",
  ])("does not match %j", (text) => {
    expect(ep(text)).toBe(false);
  });

  it("upper-case episode text matches once lower-cased", () => {
    expect(findNames("S01E02 - The Pilot".toLowerCase(), ["tv episode"])).toEqual(["tv episode"]);
  });
});

describe("readingText", () => {
  it("joins titles, addresses and programs, leaving out this program and empty parts", () => {
    const r = reading(
      [
        win("chrome", "Chess - Play", "chess.example/play"),
        win("zelkin-laptop", "Zelk In", "secret.example"),
        win("code", ""),
        win("code", "main.ts"),
      ],
      ["chrome", "code", "zelkin-laptop", ""],
    );
    expect(readingText(r)).toBe("Chess - Play | chess.example/play | main.ts | chrome | code");
  });

  it("is empty for an empty reading", () => {
    expect(readingText(reading([]))).toBe("");
  });
});

describe("hostOf", () => {
  it.each([
    ["chess.example/path", "chess.example"],
    ["  https://chess.example  ", "chess.example"],
    ["HTTPS://User:Pw@Play.Chess.Example:8443/a/b?q=1#f", "play.chess.example"],
    ["m.chess.example?x=1", "m.chess.example"],
    ["chess.example#top", "chess.example"],
    ["view-source+x.y://chess.example/", "chess.example"],
    ["chess.example:", "chess.example:"],
    ["user@chess.example", "chess.example"],
    ["chess.example/a@b", "chess.example"],
    ["ÉCOLE.example", "école.example"],
    ["", ""],
  ])("%j gives %j", (address, host) => {
    expect(hostOf(address)).toBe(host);
  });
});

describe("appsAndSites", () => {
  const apps = [
    { name: "Steam", win: ["STEAM"], mac: [], linux: [] },
    { name: "discord", win: [], mac: ["Discord"], linux: [] },
    { name: "Games", win: ["steam"], mac: [], linux: [] },
    { name: "zelk", win: ["zelkin-laptop"], mac: [], linux: [] },
    { name: "Telegram", win: ["telegram"], mac: [], linux: ["Telegram-Desktop"] },
    { name: "none", win: [], mac: [], linux: [] },
  ];

  it("apps rule: settings names lower-cased, reading names exact, this program included", () => {
    const r = reading([], ["steam", "discord", "zelkin-laptop"]);
    expect(appsAndSites(r, apps, [])).toEqual(["steam", "discord", "games", "zelk"]);
  });

  it.each([
    ["win", ["telegram"]],
    ["linux", ["telegram-desktop"]],
    ["both", ["telegram-desktop", "telegram"]],
  ])("apps rule: an entry is found by its %s names on any platform", (_lists, running) => {
    expect(appsAndSites(reading([], running), apps, [])).toEqual(["telegram"]);
  });

  it("apps rule: a reading name in upper case does not match", () => {
    expect(appsAndSites(reading([], ["Steam"]), apps, [])).toEqual([]);
  });

  it.each([
    ["https://chess.example/", true],
    ["play.chess.example", true],
    ["http://u:p@M.Chess.Example:81/x?y#z", true],
    ["notchess.example", false],
    ["chess.example.evil", false],
  ])("sites rule for address %j: %s", (url, hit) => {
    const r = reading([win("chrome", "t", url)]);
    expect(appsAndSites(r, [], ["chess.example"])).toEqual(hit ? ["chess.example"] : []);
  });

  it("sites rule agrees with 'equal, or ends with a full stop and the site' for every pair", () => {
    const hosts = ["chess.example", "play.chess.example", "notchess.example", "example", "a.b.c", "x..y", "trail."];
    const sites = ["chess.example", "example", "ss.example", "b.c", "c", "a.b.c", "", ".y", "y", "chess", "trail."];
    const r = reading(hosts.map((h) => win("chrome", "t", `https://${h}/`)));
    const expected = sites.filter((s) => hosts.some((h) => h === s || h.endsWith("." + s)));
    expect(appsAndSites(r, [], sites)).toEqual(expected);
  });

  it("sites rule ignores this program's windows and windows without address", () => {
    const r = reading([win("zelkin-laptop", "", "chess.example"), win("chrome", "chess.example")]);
    expect(appsAndSites(r, [], ["chess.example"])).toEqual([]);
  });

  it("apps first, then sites, without repeats", () => {
    const r = reading([win("chrome", "", "https://steam.example")], ["steam"]);
    expect(appsAndSites(r, apps, ["steam", "steam.example", "Steam.Example"])).toEqual([
      "steam",
      "games",
      "steam.example",
    ]);
  });
});

describe("mergeFound", () => {
  it.each([
    ["drops a rule name containing a text name", ["chess"], ["chess.example"], ["chess"]],
    ["keeps an unrelated rule name", ["chess"], ["cards.example"], ["chess", "cards.example"]],
    ["plain substring, not whole word", ["ess"], ["chess.example"], ["ess"]],
    ["repeats removed, first stays", ["a", "a"], ["b", "b"], ["a", "b"]],
    ["no text names", [], ["x", "y"], ["x", "y"]],
  ])("%s", (_label, text, rules, expected) => {
    expect(mergeFound(text, rules)).toEqual(expected);
  });
});

describe("isBrowserWindow", () => {
  it("knows the 23 browser names", () => {
    expect(BROWSER_APPS.size).toBe(23);
    for (const app of BROWSER_APPS) expect(isBrowserWindow(win(app, "x"))).toBe(true);
  });
  it.each([
    [win("code", "x", "file.example"), true],
    [win("code", "x"), false],
    [win("Chrome", "x"), false],
    [win("chrome.exe", "x"), false],
  ])("%j → %s", (w, expected) => {
    expect(isBrowserWindow(w)).toBe(expected);
  });
});

describe("siteNames", () => {
  it("a name seen only in browser windows is a site", () => {
    const r = reading([win("firefox", "Reddit - Front page")], ["firefox"]);
    expect(siteNames(r, ["reddit"], [])).toEqual(new Set(["reddit"]));
  });

  it("a name also in a non-browser window is not a site unless listed", () => {
    const r = reading([win("firefox", "Reddit"), win("slack", "reddit thread")]);
    expect(siteNames(r, ["reddit"], [])).toEqual(new Set());
    expect(siteNames(r, ["reddit"], ["Reddit"])).toEqual(new Set(["reddit"]));
  });

  it("a name among the program names is not a site", () => {
    const r = reading([win("chrome", "steam store")], ["steam"]);
    expect(siteNames(r, ["steam"], [])).toEqual(new Set());
  });

  it("this program's window and name are left out of both texts", () => {
    const r = reading([win("chrome", "chess"), win("zelkin-laptop", "chess")], ["zelkin-laptop"]);
    expect(siteNames(r, ["chess"], [])).toEqual(new Set(["chess"]));
  });

  it("a window with an address counts as a browser window", () => {
    const r = reading([win("electron", "Chat", "https://chat.example")]);
    expect(siteNames(r, ["chat"], [])).toEqual(new Set(["chat"]));
  });
});

describe("frontShowsStudy", () => {
  const sites = ["khan.example", "Wiki.Example"];
  it.each([
    ["study word in the title", [win("chrome", "Calculus - Khan", "", true)], ["khan"], true],
    ["study word in the address", [win("chrome", "x", "https://khan.example/x", true)], ["khan"], true],
    ["study site by host", [win("chrome", "x", "https://m.wiki.example/a", true)], ["wiki.example"], true],
    ["host on sites but not exactly on study", [win("chrome", "x", "https://m.wiki.example/a", true)], ["Wiki.Example"], false],
    ["empty study list", [win("chrome", "khan", "", true)], [], false],
    ["own window in front", [win("zelkin-laptop", "khan", "", true)], ["khan"], false],
    ["no front window", [win("chrome", "khan")], ["khan"], false],
    ["study entry upper case never matches", [win("chrome", "khan", "", true)], ["Khan"], false],
    ["first non-own front window", [win("zelkin-laptop", "x", "", true), win("chrome", "khan", "", true)], ["khan"], true],
  ])("%s", (_label, windows, study, expected) => {
    expect(frontShowsStudy(reading(windows), study, sites)).toBe(expected);
  });
});

describe("addressFromText", () => {
  it.each([
    ["File Edit View chess . example / page", "chess.example/page"],
    ["no dotted host here", ""],
    ["", ""],
    ["https : // Play.Chess.Example / A/B?q=1 | more", "play.chess.example/A/B?q=1"],
    ["first a.example then b.example", "a.example"],
    ["localhost:8080/x", ""],
    ["Chess.Example", "chess.example"],
    ["x.example/path with space", "x.example/path"],
  ])("%j → %j", (text, expected) => {
    expect(addressFromText(text)).toBe(expected);
  });
});

describe("videoIds", () => {
  const ID = "dQw4w9WgXcQ";
  it.each([
    ["watch link", `https://www.youtube.com/watch?v=${ID}`, [ID]],
    ["gaps everywhere with an earlier parameter", `youtube . com / watch ? feature=share& v = ${ID}`, [ID]],
    ["space before the ampersand", `youtube.com/watch?feature=share &v=${ID}`, []],
    ["12-character id", `youtube.com/watch?v=${ID}X`, []],
    ["10-character id", `youtu.be/${ID.slice(1)}`, []],
    ["short link", `youtu . be / ${ID}`, [ID]],
    ["shorts", `YOUTUBE.COM/SHORTS/${ID}`, [ID]],
    ["embed and live", `youtube.com/embed/${ID} youtube.com/live/abcdefghijk`, [ID, "abcdefghijk"]],
    ["sub-domain", `m.youtube.com/watch?v=${ID}`, [ID]],
    ["repeats removed in first order", `youtu.be/${ID} youtu.be/abcdefghijk youtu.be/${ID}`, [ID, "abcdefghijk"]],
    ["id followed by a dot", `youtu.be/${ID}.`, [ID]],
    ["earlier parameter must not hold spaces", `youtube.com/watch?a=b c&v=${ID}`, []],
    ["other host", `vimeo.com/watch?v=${ID}`, []],
    ["no id", "youtube.com/watch", []],
  ])("%s", (_label, text, expected) => {
    expect(videoIds(text)).toEqual(expected);
  });
});

describe("foundNames", () => {
  it("text names first, then rule names that do not repeat them", () => {
    const r = reading(
      [win("chrome", "Chess Openings", "https://play.chess.example/x"), win("vlc", "S01E02 - Pilot")],
      ["chrome", "steam"],
    );
    const settings = {
      blocklist: ["chess", "tv episode"],
      apps: [{ name: "Steam", win: ["steam"], mac: [], linux: [] }],
      sites: ["chess.example", "cards.example"],
    };
    expect(foundNames(r, settings)).toEqual(["chess", "tv episode", "steam"]);
  });

  it("missing lists count as empty", () => {
    expect(foundNames(reading([win("chrome", "chess")]), {})).toEqual([]);
  });

  it("this program's window titles are never searched", () => {
    expect(foundNames(reading([win("zelkin-laptop", "chess")]), { blocklist: ["chess"] })).toEqual([]);
  });
});

describe("openList", () => {
  it("sorts by UTF-16 code units, keeps 10, flags sites", () => {
    const names = ["b", "a", "B", "1x", "é", "z", "y", "x", "w", "v", "u", "t"];
    const list = openList(names, new Set(["b", "z"]));
    expect(list.map((e) => e.name)).toEqual(["1x", "B", "a", "b", "t", "u", "v", "w", "x", "y"]);
    expect(list.filter((e) => e.site).map((e) => e.name)).toEqual(["b"]);
  });

  it("astral characters sort by their surrogate code units", () => {
    expect(openList(["\uFF21", "\u{1F600}"], new Set()).map((e) => e.name)).toEqual(["\u{1F600}", "\uFF21"]);
  });
});

describe("frontIsVideoSite", () => {
  it.each([
    ["title without address", [win("chrome", "Lecture 3 - YouTube - Browser", "", true)], true],
    ["word glued to letters", [win("chrome", "MyYouTubeClone", "", true)], false],
    ["other site in address, title names video site", [win("chrome", "YouTube", "https://chess.example", true)], false],
    ["main host", [win("chrome", "x", "https://www.youtube.com/watch?v=1", true)], true],
    ["short host", [win("chrome", "x", "YOUTU.BE/abc", true)], true],
    ["bare main host", [win("chrome", "x", "youtube.com", true)], true],
    ["port after host", [win("chrome", "x", "https://youtube.com:443/", true)], false],
    ["look-alike host", [win("chrome", "x", "notyoutube.com", true)], false],
    ["no front window", [win("chrome", "YouTube")], false],
    ["own window in front counts", [win("zelkin-laptop", "YouTube", "", true)], true],
    ["first front window decides", [win("code", "x", "", true), win("chrome", "YouTube", "", true)], false],
    ["word at the start", [win("chrome", "youtube", "", true)], true],
    ["underscore is a boundary", [win("chrome", "_youtube_", "", true)], true],
  ])("%s", (_label, windows, expected) => {
    expect(frontIsVideoSite(reading(windows))).toBe(expected);
  });
});
