// The one backend client every page part shares: where the backend is, the time limits of its
// requests, remote procedure calls and how their failures are told apart and worded.

import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import { BACKEND_URL, PUBLISHABLE_KEY } from "../config";

export const AUTH_STORAGE_KEY = "zelkin-screen-link";

export const STORAGE_TIME_LIMIT_MS = 60_000;
export const REQUEST_TIME_LIMIT_MS = 8_000;

// The build counts as configured when the address is an absolute http(s) address and neither
// value still holds the build template's placeholder.
export function isConfigured(url: string, key: string): boolean {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return false;
  return !url.includes("YOUR-PROJECT") && !key.includes("YOUR-KEY");
}

export const configured: boolean = isConfigured(BACKEND_URL, PUBLISHABLE_KEY);

export function timeLimitFor(address: string): number {
  return address.includes("/storage/v1/") ? STORAGE_TIME_LIMIT_MS : REQUEST_TIME_LIMIT_MS;
}

function addressOf(input: RequestInfo | URL): string {
  if (typeof input === "string") return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

const NULL_BODY_STATUSES = new Set([101, 204, 205, 304]);

// Gives every request without a cancel signal of its own one that fires at its time limit. The
// limit stays armed until the reply's body has been read to its end, so a server that sends
// its headers and then stalls fails as well. The abort surfaces in the client as a request with
// no answer.
export function timeLimited(base: typeof fetch, limitFor: (address: string) => number = timeLimitFor): typeof fetch {
  return async (input: RequestInfo | URL, init?: RequestInit) => {
    if (init?.signal) return base(input, init);
    const limit = limitFor(addressOf(input));
    const controller = new AbortController();
    const abort = () =>
      controller.abort(new DOMException(`TimeoutError: no answer within ${limit} ms`, "TimeoutError"));
    const timer = setTimeout(abort, limit);
    let response: Response;
    try {
      response = await base(input, { ...init, signal: controller.signal });
    } catch (e) {
      clearTimeout(timer);
      throw e;
    }
    // A reply that cannot carry a body is complete with its headers.
    if (!response.body || NULL_BODY_STATUSES.has(response.status)) {
      clearTimeout(timer);
      return response;
    }
    return new Response(bodyUntilDone(response.body, controller.signal, () => clearTimeout(timer)), {
      status: response.status,
      statusText: response.statusText,
      headers: response.headers,
    });
  };
}

// The body as it arrives; it fails when `signal` aborts before its end, and `done` runs once it
// ends, fails or is cancelled.
function bodyUntilDone(body: ReadableStream<Uint8Array>, signal: AbortSignal, done: () => void): ReadableStream<Uint8Array> {
  const reader = body.getReader();
  const aborted = new Promise<never>((_resolve, reject) => {
    const fail = () => reject(signal.reason);
    if (signal.aborted) fail();
    else signal.addEventListener("abort", fail, { once: true });
  });
  aborted.catch(() => {});
  return new ReadableStream<Uint8Array>({
    async pull(stream) {
      try {
        const chunk = await Promise.race([reader.read(), aborted]);
        if (chunk.done) {
          done();
          stream.close();
        } else {
          stream.enqueue(chunk.value);
        }
      } catch (e) {
        done();
        void reader.cancel(e).catch(() => {});
        stream.error(e);
      }
    },
    cancel(reason) {
      done();
      return reader.cancel(reason);
    },
  });
}

// Headers the client library adds that no backend call needs: its own name and version, and the
// default schema's name (the backend's default anyway). Each request carries only what it must.
export function withoutUnaskedHeaders(base: typeof fetch): typeof fetch {
  return (input: RequestInfo | URL, init?: RequestInit) => {
    if (!init?.headers) return base(input, init);
    const headers = new Headers(init.headers);
    headers.delete("x-client-info");
    for (const name of ["content-profile", "accept-profile"]) if (headers.get(name) === "public") headers.delete(name);
    return base(input, { ...init, headers });
  };
}

export interface ClientParts {
  fetch?: typeof fetch;
  // The realtime socket class, where the runtime lacks a global WebSocket.
  transport?: unknown;
  // Tests make many clients side by side; each keeps its (empty) session under its own key.
  storageKey?: string;
  // The time limit of a request to an address; tests shorten it.
  timeLimitFor?: (address: string) => number;
}

export function makeClient(url: string, key: string, parts: ClientParts = {}): SupabaseClient {
  const baseFetch = parts.fetch ?? ((...a: Parameters<typeof fetch>) => fetch(...a));
  return createClient(url, key, {
    ...(parts.transport ? { realtime: { transport: parts.transport as never } } : {}),
    auth: {
      persistSession: false,
      autoRefreshToken: false,
      detectSessionInUrl: false,
      storageKey: parts.storageKey ?? AUTH_STORAGE_KEY,
    },
    global: {
      headers: { apikey: key, Authorization: `Bearer ${key}` },
      fetch: timeLimited(withoutUnaskedHeaders(baseFetch), parts.timeLimitFor),
    },
  });
}

// The backend answered, with an error. `code` and the message are both its message unchanged.
export class BackendError extends Error {
  readonly code: string;
  constructor(message: string) {
    super(message);
    this.name = "BackendError";
    this.code = message;
  }
}

// The page's backend: remote procedure calls on one client, which the phone channel shares.
export class Backend {
  constructor(readonly client: SupabaseClient) {}

  async call(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const { data, error, status } = await this.client.rpc(name, args);
    if (error) {
      const message = typeof error.message === "string" ? error.message : String(error.message);
      // Status 0: no answer at all (network failure, time limit or abort).
      if (status === 0) throw new Error(message);
      throw new BackendError(message);
    }
    return data;
  }
}

// What a part that only calls procedures needs of the backend.
export type Procedures = Pick<Backend, "call">;

export const NETWORK_FAILURE_WORDS = [
  "Failed to fetch",
  "NetworkError",
  "Load failed",
  "fetch failed",
  "TimeoutError",
  "AbortError",
] as const;

export const UNREACHABLE_TEXT = "Could not reach the Zelk In server. Check your internet connection.";

export function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure === "object" && typeof (failure as { message?: unknown }).message === "string") {
    return (failure as { message: string }).message;
  }
  return String(failure);
}

export function errorText(failure: unknown): string {
  const message = messageOf(failure);
  return NETWORK_FAILURE_WORDS.some((w) => message.includes(w)) ? UNREACHABLE_TEXT : message;
}

export function beaconAddress(base: string, name: string): string {
  const trimmed = base.endsWith("/") ? base.slice(0, -1) : base;
  return `${trimmed}/rest/v1/rpc/${name}`;
}

// A keep-alive call the web view finishes even while the page closes; nothing is read back.
export function beaconProcedure(
  name: string,
  args: Record<string, unknown>,
  target: { configured: boolean; url: string; key: string; fetch: typeof fetch } = {
    configured,
    url: BACKEND_URL,
    key: PUBLISHABLE_KEY,
    fetch: (...a) => fetch(...a),
  },
): void {
  if (!target.configured) return;
  try {
    void target
      .fetch(beaconAddress(target.url, name), {
        method: "POST",
        keepalive: true,
        headers: {
          apikey: target.key,
          Authorization: `Bearer ${target.key}`,
          "Content-Type": "application/json",
        },
        body: JSON.stringify(args),
      })
      .catch(() => {});
  } catch {
    // A refusal to start the request is ignored like any other failure.
  }
}
