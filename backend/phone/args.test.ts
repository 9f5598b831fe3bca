import { describe, expect, it } from "vitest";
import { parseArgs, parseBackendEnv, parseClaimInput, parseMinutes, parseMoment, parseSites } from "./args";

describe("parseArgs", () => {
  it.each([
    [["claim", "ABC123", "--user", "sam"], ["claim", "ABC123"], { user: "sam" }],
    [["--url=http://x", "status"], ["status"], { url: "http://x" }],
    [["nudge", "--warning"], ["nudge"], { warning: true }],
    [["-h"], [], { help: true }],
    [["dispute", "--", "--odd", "now"], ["dispute", "--odd", "now"], {}],
  ])("%j", (argv, command, options) => {
    const parsed = parseArgs(argv);
    expect(parsed.command).toEqual(command);
    expect(Object.fromEntries(parsed.options)).toEqual(options);
  });

  it("refuses a valued option without its value", () => {
    expect(() => parseArgs(["claim", "X", "--user"])).toThrow("--user needs a value");
  });
});

describe("parseBackendEnv", () => {
  it.each([
    ["SUPABASE_URL=http://127.0.0.1:54321\nSUPABASE_PUBLISHABLE_KEY=pk\nSUPABASE_SERVICE_KEY=sk\n", "http://127.0.0.1:54321", "pk", "sk"],
    ["export SUPABASE_URL='http://h:1'\nexport SUPABASE_ANON_KEY=\"a\"\n", "http://h:1", "a", undefined],
    ['{"supabase_url":"http://j","publishable_key":"p","service_role_key":"s"}', "http://j", "p", "s"],
    ["nothing useful here", undefined, undefined, undefined],
  ])("%j", (text, url, publishableKey, serviceKey) => {
    expect(parseBackendEnv(text)).toEqual({ url, publishableKey, serviceKey });
  });
});

describe("parseMoment", () => {
  const now = Date.UTC(2026, 0, 31, 12, 0, 0);
  it.each([
    ["now", now],
    ["now-30s", now - 30_000],
    ["now-30", now - 30_000],
    ["now+2m", now + 120_000],
    ["NOW-1h", now - 3_600_000],
    ["now-250ms", now - 250],
    ["2026-01-31T11:00:00Z", now - 3_600_000],
    [String(now - 5), now - 5],
  ])("%s", (text, expected) => {
    expect(parseMoment(text, now).getTime()).toBe(expected);
  });

  it("refuses what is no time", () => {
    expect(() => parseMoment("yesterday-ish", now)).toThrow("not a time");
  });
});

describe("parseSites and parseMinutes", () => {
  it("splits on commas and drops blanks", () => {
    expect(parseSites(" wikipedia.org, ,khanacademy.org ")).toEqual(["wikipedia.org", "khanacademy.org"]);
    expect(parseSites(undefined)).toEqual([]);
    expect(parseSites(true)).toEqual([]);
  });

  it.each([["25", 25], [undefined, 10]])("minutes %s", (text, expected) => {
    expect(parseMinutes(text, 10)).toBe(expected);
  });

  it.each(["0", "1441", "2.5", "ten", undefined])("refuses %s", (text) => {
    expect(() => parseMinutes(text)).toThrow("minutes must be");
  });
});

describe("parseClaimInput", () => {
  const token = "0f".repeat(16);
  it.each([
    ["abc 23456", { code: "abc 23456" }],
    ["zelkin://screen/ABC23456", { code: "ABC23456" }],
    [`zelkin://screen/ABC23456?claim=${token}`, { code: "ABC23456", claim: token }],
    [` ZELKIN://screen/ABC23456?claim=${token} `, { code: "ABC23456", claim: token }],
  ])("%j", (text, expected) => {
    expect(parseClaimInput(text)).toEqual(expected);
  });

  it.each(["zelkin://other/ABC23456", "zelkin://screen/", "zelkin:"])("refuses %j", (text) => {
    expect(() => parseClaimInput(text)).toThrow("not a laptop's QR address");
  });
});
