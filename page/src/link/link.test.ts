// @vitest-environment happy-dom
import { createHmac } from "node:crypto";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { UNREACHABLE_TEXT } from "./backend";
import { FakeBackend, NoAnswer, Refusal } from "./fake-backend";
import {
  CREATE_BUSY_TEXT,
  DOCUMENTS_CHANGED_TEXT,
  LINK_STORAGE_KEY,
  STOP_QUESTION,
  STOP_RUNNING_QUESTION,
  challengeAnswer,
  codeText,
  deviceLabel,
  parseLinkRecord,
  qrContent,
  qrPicture,
  renewalDue,
} from "./link";
import { testPage, type TestPage } from "./test-page";
import { linkState, reportState, resetLinkStateForTests, settingsState, zelkInState, type CurrentLink } from "./state";

const created = (over: Record<string, unknown> = {}) => ({
  id: "link-new",
  code: "k7q2zp",
  secret: "secret-new",
  expires_in_seconds: 600,
  blocklist: ["Netflix"],
  settings: { warning_seconds: 7 },
  ...over,
});

const stored = (over: Partial<CurrentLink> = {}): CurrentLink => ({
  id: "link-old",
  code: "abcdef",
  secret: "secret-old",
  createdAt: Date.now(),
  expiresInSeconds: 600,
  claimed: false,
  username: null,
  ...over,
});

let fake: FakeBackend;
let page: TestPage;

beforeEach(() => {
  resetLinkStateForTests();
  localStorage.clear();
  page = testPage();
  document.body.innerHTML = `<img id="qr"><p id="code"></p>
    <input type="checkbox" id="agree-adult" checked><input type="checkbox" id="agree-terms" checked>
    <input type="checkbox" id="agree-screen" checked>`;
  fake = new FakeBackend().on("screen_link_report", () => ({ claimed: false })).install();
});

afterEach(async () => {
  // Let follow-up reports of the test finish before the next test resets the state.
  await vi.waitFor(() => expect(reportState.inFlight).toBe(false));
  vi.restoreAllMocks();
});

describe("the stored link record", () => {
  it.each<[string, string | null, boolean]>([
    ["a whole record", JSON.stringify(stored()), true],
    ["no record", null, false],
    ["not JSON", "{id:", false],
    ["a JSON text", '"x"', false],
    ["no secret", JSON.stringify({ ...stored(), secret: undefined }), false],
    ["a number secret", JSON.stringify({ ...stored(), secret: 5 }), false],
    ["a number id", JSON.stringify({ ...stored(), id: 5 }), false],
    ["only id and secret", JSON.stringify({ id: "a", secret: "b" }), true],
  ])("%s counts: %s", (_name, text, counts) => {
    expect(parseLinkRecord(text) !== null).toBe(counts);
  });

  it("fills odd fields with safe values", () => {
    expect(parseLinkRecord(JSON.stringify({ id: "a", secret: "b", expiresInSeconds: 30, claimed: "yes" }))).toEqual({
      id: "a", code: "", secret: "b", createdAt: 0, expiresInSeconds: 600, claimed: false, username: null,
    });
  });
});

describe("small texts", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit", "Windows · Zelk In app"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "Mac · Zelk In app"],
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "Computer · Zelk In app"],
    ["something WINDOWS", "Windows · Zelk In app"],
  ])("device label of %s", (ua, label) => {
    expect(deviceLabel(ua)).toBe(label);
  });

  it("shows the code in two halves and puts it whole in the QR, with the claim token as a query", () => {
    expect(codeText("k7q2zp")).toBe("k7q 2zp");
    expect(qrContent("k7q2zp")).toBe("zelkin://screen/k7q2zp");
    // the backend's codes are 8 characters: three, a space, five
    expect(codeText("K7Q2ZPXA")).toBe("K7Q 2ZPXA");
    expect(qrContent("K7Q2ZPXA", "0f".repeat(16))).toBe(`zelkin://screen/K7Q2ZPXA?claim=${"0f".repeat(16)}`);
    // a phone that reads the address as an address still finds the code as its path
    expect(new URL(qrContent("K7Q2ZPXA", "0f".repeat(16))).pathname).toBe("/K7Q2ZPXA");
  });

  it("draws the QR as a 200-pixel PNG", async () => {
    const url = await qrPicture({ code: "k7q2zp", secret: "ab".repeat(32) });
    expect(url.startsWith("data:image/png;base64,")).toBe(true);
    const png = Buffer.from(url.slice("data:image/png;base64,".length), "base64");
    expect(png.readUInt32BE(16)).toBe(200);
    expect(png.readUInt32BE(20)).toBe(200);
  });
});

describe("makeLink", () => {
  it("makes, stores and shows a new link with the settings of the reply", async () => {
    fake.on("screen_link_create", () => created());
    linkState.version = "1.2.3";
    await page.link.makeLink(false);
    expect(fake.callsOf("screen_link_create")).toEqual([
      { p_device: expect.stringMatching(/ · Zelk In app$/), p_program: "app", p_version: "1.2.3" },
    ]);
    expect(linkState.current).toMatchObject({
      id: "link-new", code: "k7q2zp", secret: "secret-new", expiresInSeconds: 600, claimed: false,
      blocklist: ["netflix", "tv episode"], warningSeconds: 7,
    });
    expect(settingsState.loaded).toBe(true);
    expect(JSON.parse(localStorage.getItem(LINK_STORAGE_KEY)!)).toEqual({
      id: "link-new", code: "k7q2zp", secret: "secret-new", createdAt: linkState.current!.createdAt,
      expiresInSeconds: 600, claimed: false, username: null,
    });
    expect(document.getElementById("code")!.textContent).toBe("k7q 2zp");
    expect(document.getElementById("qr")!.getAttribute("src")).toMatch(/^data:image\/png/);
    expect(page.phone.topic).toBe("screen-link:link-new");
    await vi.waitFor(() => expect(fake.callsOf("screen_link_report")).toHaveLength(1));
    await vi.waitFor(() => expect(fake.callsOf("screen_settings")).toHaveLength(1));
  });

  it.each([
    [30, 600],
    [7200, 600],
    [undefined, 600],
    [60, 60],
    [3600, 3600],
  ])("a lifetime of %s gives %d s", async (given, kept) => {
    fake.on("screen_link_create", () => created({ expires_in_seconds: given }));
    await page.link.makeLink(false);
    expect(linkState.current?.expiresInSeconds).toBe(kept);
  });

  it.each([
    "Could not find the function public.screen_link_create(p_device, p_program, p_version) in the schema cache",
    'column "p_program" does not exist',
  ])("falls back to the older form on %s", async (message) => {
    fake.on("screen_link_create", (args) => {
      if ("p_program" in args) throw new Refusal(message, 404);
      return created();
    });
    await page.link.makeLink(false);
    expect(fake.callsOf("screen_link_create")).toEqual([
      expect.objectContaining({ p_program: "app" }),
      { p_device: expect.any(String) },
    ]);
    expect(linkState.current?.id).toBe("link-new");
  });

  it.each<[string, () => never, string]>([
    ["slow_down", () => { throw new Refusal("slow_down"); }, CREATE_BUSY_TEXT],
    ["no answer", () => { throw new NoAnswer(); }, `Couldn’t make a code: ${UNREACHABLE_TEXT} Trying again…`],
    ["another error", () => { throw new Refusal("invalid_argument"); }, "Couldn’t make a code: invalid_argument Trying again…"],
  ])("%s gives its message and no link", async (_name, handler, message) => {
    fake.on("screen_link_create", handler);
    await page.link.makeLink(false);
    expect(linkState.current).toBeNull();
    expect(linkState.message).toBe(message);
    expect(linkState.making).toBe(false);
  });

  it("a reply missing its code is a failed creation", async () => {
    fake.on("screen_link_create", () => ({ id: "x", secret: "y" }));
    await page.link.makeLink(false);
    expect(linkState.current).toBeNull();
    expect(linkState.message).toMatch(/^Couldn’t make a code: /);
  });

  it("only one creation is in flight", async () => {
    let answer!: (v: unknown) => void;
    fake.on("screen_link_create", () => new Promise((r) => (answer = r)));
    const first = page.link.makeLink(false);
    await page.link.makeLink(true);
    await vi.waitFor(() => expect(answer).toBeTypeOf("function"));
    answer(created());
    await first;
    expect(fake.callsOf("screen_link_create")).toHaveLength(1);
    expect(fake.callsOf("screen_link_end")).toHaveLength(0);
  });

  it("ends the old link first when asked, and drops it and its zelk in", async () => {
    fake.on("screen_link_create", () => created()).on("screen_link_end", () => ({ ended: true }));
    linkState.current = stored();
    linkState.claimed = true;
    zelkInState.running = { id: "z", endsAt: Date.now() + 60_000 };
    await page.link.makeLink(true);
    expect(fake.callsOf("screen_link_end")).toEqual([{ p_id: "link-old", p_secret: "secret-old" }]);
    expect(linkState).toMatchObject({ claimed: false, heard: false, agreement: null });
    expect(zelkInState.running).toBeNull();
    expect(zelkInState.recent?.id).toBe("z");
  });
});

describe("restore at start-up", () => {
  it("takes the stored link with the provisional settings", async () => {
    localStorage.setItem(LINK_STORAGE_KEY, JSON.stringify(stored({ claimed: true, username: "ana" })));
    await page.link.restoreLink();
    expect(linkState.current).toMatchObject({ id: "link-old", blocklist: [], warningSeconds: 5, snapshotSeconds: 10 });
    expect(linkState.current).not.toHaveProperty("lostSeconds");
    expect(linkState.current).not.toHaveProperty("reshareSeconds");
    expect(linkState).toMatchObject({ claimed: false, username: "ana" });
    expect(document.getElementById("code")!.textContent).toBe("abc def");
    expect(page.phone.topic).toBe("screen-link:link-old");
    await vi.waitFor(() => expect(fake.callsOf("screen_link_report")).toHaveLength(1));
    expect(fake.callsOf("screen_link_create")).toHaveLength(0);
  });

  it("a record without a text secret is ignored and a new code is made", async () => {
    fake.on("screen_link_create", () => created());
    localStorage.setItem(LINK_STORAGE_KEY, JSON.stringify({ ...stored(), secret: null }));
    await page.link.restoreLink();
    await vi.waitFor(() => expect(linkState.current?.id).toBe("link-new"));
  });
});

describe("renewal of an unclaimed code", () => {
  it.each([
    [595_000, false, false],
    [595_001, false, true],
    [700_000, true, false],
  ])("%d ms after it arrived, claimed %s → %s", (age, claimed, due) => {
    linkState.current = stored({ createdAt: 1_000_000, claimed });
    expect(renewalDue(1_000_000 + age)).toBe(due);
    linkState.claimed = true;
    linkState.current.claimed = false;
    expect(renewalDue(1_000_000 + age)).toBe(false);
  });

  it("a report turn renews it, ending the old link first, and reports nothing", async () => {
    fake.on("screen_link_create", () => created()).on("screen_link_end", () => ({}));
    linkState.current = stored({ createdAt: Date.now() - 596_000 });
    await page.reporting.requestReport();
    expect(fake.callsOf("screen_link_end")).toEqual([{ p_id: "link-old", p_secret: "secret-old" }]);
    expect(linkState.current?.id).toBe("link-new");
    expect(fake.calls[0].name).toBe("screen_link_end");
  });
});

describe("agreement", () => {
  beforeEach(() => {
    linkState.current = stored({ claimed: true });
    linkState.claimed = true;
    linkState.agreement = { needed: true, version: 4, termsUrl: "", privacyUrl: "" };
  });

  it("saves with the three ticks and the version", async () => {
    fake.on("screen_link_agree", () => ({ agreed: true }));
    await page.link.agree();
    expect(fake.callsOf("screen_link_agree")).toEqual([
      { p_id: "link-old", p_secret: "secret-old", p_version: 4, p_adult: true, p_terms: true, p_screen: true },
    ]);
    expect(linkState.agreement?.needed).toBe(false);
    expect(linkState.agreeSaving).toBe(false);
    await vi.waitFor(() => expect(fake.callsOf("screen_link_report")).toHaveLength(1));
  });

  it("does nothing unless all three are ticked", async () => {
    await page.link.agree({ adult: true, terms: false, screen: true });
    expect(fake.callsOf("screen_link_agree")).toHaveLength(0);
  });

  it("documents_changed unticks the boxes and asks for a report", async () => {
    fake.on("screen_link_agree", () => {
      throw new Refusal("documents_changed");
    });
    await page.link.agree();
    expect(linkState.agreeMessage).toBe(DOCUMENTS_CHANGED_TEXT);
    for (const id of ["agree-adult", "agree-terms", "agree-screen"]) {
      expect((document.getElementById(id) as HTMLInputElement).checked).toBe(false);
    }
    await vi.waitFor(() => expect(fake.callsOf("screen_link_report")).toHaveLength(1));
  });

  it("another failure keeps the ticks and says why", async () => {
    fake.on("screen_link_agree", () => {
      throw new NoAnswer();
    });
    await page.link.agree();
    expect(linkState.agreeMessage).toBe(`Couldn’t save that: ${UNREACHABLE_TEXT}`);
    expect((document.getElementById("agree-adult") as HTMLInputElement).checked).toBe(true);
    expect(linkState.agreement?.needed).toBe(true);
  });
});

describe("stop and unlink", () => {
  it("asks with the zelk in's question while one runs; a no changes nothing", async () => {
    linkState.current = stored();
    zelkInState.running = { id: "z", endsAt: Date.now() + 60_000 };
    const asked: string[] = [];
    await page.link.stopAndUnlink((q) => (asked.push(q), false));
    expect(asked).toEqual([STOP_RUNNING_QUESTION]);
    expect(linkState.current?.id).toBe("link-old");
    expect(linkState.stopped).toBe(false);
  });

  it("a yes ends the link, forgets it and reports nothing more until Start again", async () => {
    fake.on("screen_link_end", () => ({})).on("screen_link_create", () => created());
    localStorage.setItem(LINK_STORAGE_KEY, JSON.stringify(stored()));
    linkState.current = stored();
    page.phone.follow("link-old");
    const asked: string[] = [];
    const nudge = vi.spyOn(page.phone, "nudge");
    await page.link.stopAndUnlink((q) => (asked.push(q), true));
    expect(asked).toEqual([STOP_QUESTION]);
    expect(linkState.stopped).toBe(true);
    expect(linkState.current).toBeNull();
    expect(localStorage.getItem(LINK_STORAGE_KEY)).toBeNull();
    expect(fake.callsOf("screen_link_end")).toEqual([{ p_id: "link-old", p_secret: "secret-old" }]);
    expect(nudge).toHaveBeenCalledTimes(1);
    expect(page.phone.topic).toBeNull();
    await page.reporting.requestReport();
    expect(fake.callsOf("screen_link_create")).toHaveLength(0);
    expect(fake.callsOf("screen_link_report")).toHaveLength(0);
    linkState.message = "old message";
    page.link.startAgain();
    expect(linkState.stopped).toBe(false);
    await vi.waitFor(() => expect(linkState.current?.id).toBe("link-new"));
    expect(fake.callsOf("screen_link_end")).toHaveLength(1);
  });
});

describe("Start again while the old link's end call is under way", () => {
  it("keeps the new link and its phone channel", async () => {
    let endAnswered!: () => void;
    fake
      .on("screen_link_end", () => new Promise<object>((r) => (endAnswered = () => r({}))))
      .on("screen_link_create", () => created());
    linkState.current = stored();
    page.phone.follow("link-old");
    const stopping = page.link.stopAndUnlink(() => true);
    await vi.waitFor(() => expect(fake.callsOf("screen_link_end")).toHaveLength(1));
    page.link.startAgain();
    await vi.waitFor(() => expect(linkState.current?.id).toBe("link-new"));
    expect(page.phone.topic).toBe("screen-link:link-new");
    endAnswered();
    await stopping;
    expect(linkState.stopped).toBe(false);
    expect(linkState.current?.id).toBe("link-new");
    expect(page.phone.topic).toBe("screen-link:link-new");
  });
});

describe("link check", () => {
  it("answers each challenge with the HMAC of the nonce keyed by the secret", async () => {
    const nonce = "0123456789abcdef0123456789abcdef";
    expect(await challengeAnswer(nonce, "s3cret")).toBe(createHmac("sha256", "s3cret").update(nonce).digest("hex"));
    expect(await challengeAnswer(null, "s3cret")).toBeNull();
  });

  it("sends no answer first, then answers the last nonce; failures change nothing", async () => {
    let n = 0;
    fake.on("screen_link_check", () => ({ verified: n > 0, nonce: `nonce-${n++}` }));
    linkState.current = stored();
    await page.link.linkCheck();
    await page.link.linkCheck();
    const calls = fake.callsOf("screen_link_check");
    expect(calls[0]).toEqual({ p_id: "link-old", p_secret: "secret-old", p_answer: null });
    expect(calls[1].p_answer).toBe(createHmac("sha256", "secret-old").update("nonce-0").digest("hex"));
    fake.on("screen_link_check", () => {
      throw new NoAnswer();
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await page.link.linkCheck();
    expect(warn).toHaveBeenCalledWith("Code check not done:", UNREACHABLE_TEXT);
    expect(linkState.current?.id).toBe("link-old");
  });
});
