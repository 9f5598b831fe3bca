// Uncaught page errors go to the error-report service with user data, cookies, headers, bodies
// and query strings removed. Started at page load, before start-up, configured build or not.

import * as Sentry from "@sentry/browser";
import type { Breadcrumb, ErrorEvent } from "@sentry/browser";
import { ERROR_REPORT_DSN, PAGE_VERSION } from "../config";

const DROPPED_CATEGORIES = new Set(["console", "click", "input", "ui.click", "ui.input"]);

// An address up to its first "?" or "#": signed-upload tokens and other query values stay home.
export function cutAddress(address: string): string {
  const at = address.search(/[?#]/);
  return at < 0 ? address : address.slice(0, at);
}

// Query strings and fragments inside free text (error messages may quote an address).
export function cutAddressesInText(text: string): string {
  return text.replace(/([a-z][a-z0-9+.-]*:\/\/[^\s?#"'<>]*)[?#][^\s"'<>]*/gi, "$1");
}

// Host command addresses carry the page's channel token in their path; only the command's
// name is kept.
const HOST_COMMAND = /^(ipc:\/\/localhost|https?:\/\/ipc\.localhost)\/(?:[^/]*\/)*([^/]*)$/i;

export function scrubAddress(address: string): string {
  const cut = cutAddress(address);
  const command = HOST_COMMAND.exec(cut);
  return command ? `${command[1]}/${command[2]}` : cut;
}

export function scrubBreadcrumb(crumb: Breadcrumb): Breadcrumb | null {
  if (crumb.category && DROPPED_CATEGORIES.has(crumb.category)) return null;
  if (crumb.data) {
    const data = { ...crumb.data };
    for (const field of ["url", "from", "to"]) {
      if (typeof data[field] === "string") data[field] = scrubAddress(data[field] as string);
    }
    delete data.request_body;
    delete data.response_body;
    crumb = { ...crumb, data };
  }
  if (typeof crumb.message === "string") crumb = { ...crumb, message: cutAddressesInText(crumb.message) };
  return crumb;
}

export function scrubEvent(event: ErrorEvent): ErrorEvent {
  delete event.user;
  if (event.request) {
    const request = event.request;
    delete request.query_string;
    delete request.headers;
    delete request.cookies;
    delete request.data;
    if (typeof request.url === "string") request.url = scrubAddress(request.url);
  }
  if (event.breadcrumbs) {
    event.breadcrumbs = event.breadcrumbs
      .map((b) => scrubBreadcrumb(b))
      .filter((b): b is Breadcrumb => b !== null);
  }
  if (typeof event.message === "string") event.message = cutAddressesInText(event.message);
  for (const ex of event.exception?.values ?? []) {
    if (typeof ex.value === "string") ex.value = cutAddressesInText(ex.value);
  }
  return event;
}

export const reportingOptions = {
  environment: "production",
  release: `zelkin-laptop@${PAGE_VERSION}`,
  initialScope: { tags: { part: "laptop app" } },
  tracesSampleRate: 0,
  maxBreadcrumbs: 30,
  sendDefaultPii: false,
};

export function startErrorReporting(dsn: string = ERROR_REPORT_DSN): void {
  Sentry.init({
    dsn: dsn || undefined,
    ...reportingOptions,
    integrations: (defaults) => defaults.filter((i) => i.name !== "BrowserSession"),
    beforeBreadcrumb: (crumb) => scrubBreadcrumb(crumb),
    beforeSend: (event) => scrubEvent(event),
  });
}
