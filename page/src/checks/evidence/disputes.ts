// Dispute uploads: when a report reply asks for the snapshots of a disputed zelk in, build its
// bundle (the pictures from around the disputed moments, digests for the rest), upload it to the
// signed address the backend named, and confirm it. Started for every reply without holding the
// report up; a failure is retried through a later reply, not sooner than a minute after.

import type { SnapshotRecord, SnapshotStore } from "./store";
import { buildBundle } from "./bundle";

export const DISPUTE_BUCKET = "dispute-videos";
export const WINDOW_MARGIN_MS = 5000;
export const RETRY_HOLD_MS = 60_000;
export const NOT_SENT_TEXT = "Dispute snapshots not sent yet:";

export interface DisputeLink {
  id: string;
  secret: string;
}

/** One entry of a reply's `dispute_uploads`, as far as it is used. */
export interface DisputeRequest {
  disputeId: string;
  zelkInId: string;
  windows: unknown;
  fingerprint: string | null;
  path: string;
  token: string;
}

export interface DisputeEnv {
  store: Pick<SnapshotStore, "recordsOf">;
  /** Uploads the bundle to the signed address of `path` in the bucket, replacing what is there. */
  upload(path: string, token: string, bundle: Blob): Promise<void>;
  /** `screen_link_dispute_sent` for this link and dispute; its reply is not read. */
  confirmSent(link: DisputeLink, disputeId: string): Promise<void>;
  serverOffset(): number;
  errorText(failure: unknown): string;
  /** Runs `action` after `ms`; a page timer unless a test says otherwise. */
  later?(action: () => void, ms: number): void;
  warn?(...words: unknown[]): void;
}

/** A widened window, both bounds included, on the backend's clock; null when it holds nothing. */
export type Window = { from: number; to: number } | null;

function parseBound(value: unknown): number {
  return typeof value === "string" ? Date.parse(value) : Number.NaN;
}

/** The disputed moments, each widened by 5 s either side; a bound that does not parse holds nothing. */
export function widenWindows(windows: unknown): Window[] {
  if (!Array.isArray(windows)) return [];
  return windows.map((w) => {
    const r = w && typeof w === "object" ? (w as Record<string, unknown>) : {};
    const from = parseBound(r.from);
    const to = parseBound(r.to);
    if (!Number.isFinite(from) || !Number.isFinite(to)) return null;
    return { from: from - WINDOW_MARGIN_MS, to: to + WINDOW_MARGIN_MS };
  });
}

/**
 * Whether a record's moment (its backend time, or its laptop time moved by the current offset
 * when it has none) lies in none of the windows.
 */
export function isLeftOut(record: SnapshotRecord, windows: readonly Window[], serverOffset: number): boolean {
  const moment = typeof record.at === "number" ? record.at : record.t + serverOffset;
  return !windows.some((w) => w !== null && moment >= w.from && moment <= w.to);
}

/** The request's fields, or null when it names no dispute; a request missing the rest still counts, and fails. */
export function readRequest(value: unknown): DisputeRequest | null {
  if (!value || typeof value !== "object") return null;
  const r = value as Record<string, unknown>;
  if (typeof r.dispute_id !== "string" || r.dispute_id === "") return null;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    disputeId: r.dispute_id,
    zelkInId: text(r.zelk_in_id),
    windows: r.windows,
    fingerprint: typeof r.fingerprint === "string" && r.fingerprint !== "" ? r.fingerprint : null,
    path: text(r.path),
    token: text(r.token),
  };
}

/**
 * Whether a storage path from a reply stays an object path inside the bucket: the address is
 * built from it, so a "." or ".." part, an empty part, a backslash or a control character could
 * point the upload somewhere else.
 */
export function objectPathSound(path: string): boolean {
  if (path.length > 1024 || /[\\\u0000-\u001f\u007f?#%]/.test(path)) return false;
  return path.split("/").every((part) => part !== "" && part !== "." && part !== "..");
}

export class Disputes {
  /** Dispute ids taken up during this page life; one leaves only a minute after a failure. */
  readonly inFlight = new Set<string>();

  constructor(private readonly env: DisputeEnv) {}

  /** Handles the requests one after another; resolves when all are done (callers need not wait). */
  async sendDisputes(link: DisputeLink, uploads: readonly unknown[]): Promise<void> {
    for (const value of uploads) {
      const request = readRequest(value);
      if (!request || this.inFlight.has(request.disputeId)) continue;
      // Taken before any waiting, so a second reply meanwhile cannot start it again.
      this.inFlight.add(request.disputeId);
      try {
        await this.send(link, request);
      } catch (e) {
        (this.env.warn ?? console.warn)(NOT_SENT_TEXT, this.env.errorText(e));
        const id = request.disputeId;
        (this.env.later ?? ((action, ms) => void setTimeout(action, ms)))(() => this.inFlight.delete(id), RETRY_HOLD_MS);
      }
    }
  }

  private async send(link: DisputeLink, request: DisputeRequest): Promise<void> {
    if (!request.zelkInId || !request.path || !request.token) {
      throw new Error("The dispute request lacks its zelk in, path or token.");
    }
    if (!objectPathSound(request.path)) throw new Error("The dispute request names an unusable storage path.");
    const windows = widenWindows(request.windows);
    const serverOffset = this.env.serverOffset();
    const records = this.env.store.recordsOf(request.zelkInId, link.id);
    const bundle = await buildBundle(request.zelkInId, link.id, records, request.fingerprint, (r) =>
      isLeftOut(r, windows, serverOffset),
    );
    await this.env.upload(request.path, request.token, bundle);
    await this.env.confirmSent(link, request.disputeId);
  }
}

/** Something holding the backend client's storage part (the page's shared client). */
export interface StorageClient {
  storage: { from(bucket: string): { uploadToSignedUrl(path: string, token: string, body: Blob, options: object): Promise<{ error: unknown }> } };
}

/**
 * The upload to a signed address as the storage service documents it: a PUT of multipart form
 * data (`cacheControl` and the file) to storage/v1/object/upload/sign/<bucket>/<path>?token=…,
 * with "x-upsert: true" so a retry replaces the object. The client adds its usual headers and
 * the 60-second limit of storage requests.
 */
export function signedUploader(client: () => StorageClient): DisputeEnv["upload"] {
  return async (path, token, bundle) => {
    const { error } = await client()
      .storage.from(DISPUTE_BUCKET)
      .uploadToSignedUrl(path, token, bundle, { upsert: true, contentType: bundle.type, cacheControl: "3600" });
    if (error) throw error;
  };
}
