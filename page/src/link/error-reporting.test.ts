import { describe, expect, it } from "vitest";
import type { ErrorEvent } from "@sentry/browser";
import { cutAddress, cutAddressesInText, scrubBreadcrumb, scrubEvent } from "./error-reporting";

const UPLOAD =
  "https://x.supabase.co/storage/v1/object/upload/sign/dispute-videos/l/z.bin?token=eyJsecret.token";

describe("addresses", () => {
  it.each([
    [UPLOAD, "https://x.supabase.co/storage/v1/object/upload/sign/dispute-videos/l/z.bin"],
    ["https://a.b/c#frag?x", "https://a.b/c"],
    ["https://a.b/c", "https://a.b/c"],
    ["zelkin://page/index.html?x=1", "zelkin://page/index.html"],
  ])("%s → %s", (address, cut) => {
    expect(cutAddress(address)).toBe(cut);
  });

  it("cuts addresses quoted in text", () => {
    expect(cutAddressesInText(`upload to ${UPLOAD} failed`)).toBe(
      "upload to https://x.supabase.co/storage/v1/object/upload/sign/dispute-videos/l/z.bin failed",
    );
  });
});

describe("breadcrumbs", () => {
  it.each(["console", "ui.click", "ui.input", "click", "input"])("drops %s", (category) => {
    expect(scrubBreadcrumb({ category, message: "x" })).toBeNull();
  });

  it("keeps fetch breadcrumbs with their addresses cut", () => {
    const crumb = scrubBreadcrumb({
      category: "fetch",
      data: { method: "PUT", url: UPLOAD, status_code: 200 },
    });
    expect(crumb?.data).toEqual({
      method: "PUT",
      url: "https://x.supabase.co/storage/v1/object/upload/sign/dispute-videos/l/z.bin",
      status_code: 200,
    });
  });

  it.each([
    ["ipc://localhost/0c2f48656fc318a98479e4f45b5b0aaf/autostart", "ipc://localhost/autostart"],
    ["http://ipc.localhost/0c2f48656fc318a98479e4f45b5b0aaf/plugin%3Aapp%7Cversion", "http://ipc.localhost/plugin%3Aapp%7Cversion"],
  ])("keeps only the command of a host command address %s", (url, kept) => {
    expect(scrubBreadcrumb({ category: "fetch", data: { url } })?.data?.url).toBe(kept);
  });

  it("cuts navigation addresses", () => {
    const crumb = scrubBreadcrumb({ category: "navigation", data: { from: "/a?x=1", to: "/b#c" } });
    expect(crumb?.data).toEqual({ from: "/a", to: "/b" });
  });
});

describe("events", () => {
  it("removes the user, cookies, headers, bodies and query strings; a token never survives", () => {
    const event = {
      type: undefined,
      user: { id: "u", ip_address: "1.2.3.4" },
      request: {
        url: "zelkin://page/index.html?token=abc#x",
        query_string: "token=abc",
        headers: { Authorization: "Bearer k", "User-Agent": "x" },
        cookies: { a: "b" },
        data: "body",
      },
      breadcrumbs: [
        { category: "console", message: "token=abc" },
        { category: "fetch", data: { url: UPLOAD } },
      ],
      exception: { values: [{ type: "Error", value: `PUT ${UPLOAD} refused` }] },
      message: `see ${UPLOAD}`,
    } as unknown as ErrorEvent;
    const out = scrubEvent(event);
    expect(out.user).toBeUndefined();
    expect(out.request).toEqual({ url: "zelkin://page/index.html" });
    expect(out.breadcrumbs).toHaveLength(1);
    expect(JSON.stringify(out)).not.toContain("eyJsecret");
    expect(JSON.stringify(out)).not.toContain("token=");
  });
});
