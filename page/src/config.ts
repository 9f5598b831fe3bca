// Deployment values, put in by the page build; absent in unit tests.
declare const __ZELKIN_BACKEND_URL__: string | undefined;
declare const __ZELKIN_PUBLISHABLE_KEY__: string | undefined;
declare const __ZELKIN_ERROR_REPORT_DSN__: string | undefined;
declare const __ZELKIN_VERSION__: string | undefined;

export const BACKEND_URL: string = typeof __ZELKIN_BACKEND_URL__ === "string" ? __ZELKIN_BACKEND_URL__ : "";
export const PUBLISHABLE_KEY: string =
  typeof __ZELKIN_PUBLISHABLE_KEY__ === "string" ? __ZELKIN_PUBLISHABLE_KEY__ : "";
export const ERROR_REPORT_DSN: string =
  typeof __ZELKIN_ERROR_REPORT_DSN__ === "string" ? __ZELKIN_ERROR_REPORT_DSN__ : "";
export const PAGE_VERSION: string = typeof __ZELKIN_VERSION__ === "string" ? __ZELKIN_VERSION__ : "0.0.0";
