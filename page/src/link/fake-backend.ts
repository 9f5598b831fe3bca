// A stand-in backend for unit tests: remote procedures answered by handlers, over the real
// client, so the tests see exactly what the page would send and how it reads the replies.

import { Backend, makeClient } from "./backend";

export type Handler = (args: Record<string, unknown>) => unknown;

// Throw one of these from a handler to answer with a PostgREST error.
export class Refusal {
  constructor(
    readonly message: string,
    readonly status = 400,
  ) {}
}

// Throw this to make the request get no answer at all.
export class NoAnswer {}

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

export class FakeBackend {
  readonly calls: Call[] = [];
  readonly handlers = new Map<string, Handler>();

  on(name: string, handler: Handler): this {
    this.handlers.set(name, handler);
    return this;
  }

  callsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  readonly fetch: typeof fetch = async (input, init) => {
    const url = typeof input === "string" ? input : input instanceof URL ? input.href : input.url;
    const match = /\/rest\/v1\/rpc\/([^/?]+)/.exec(url);
    if (!match) throw new TypeError("fetch failed");
    const name = match[1];
    const args = init?.body ? (JSON.parse(String(init.body)) as Record<string, unknown>) : {};
    this.calls.push({ name, args });
    const handler = this.handlers.get(name);
    if (!handler) {
      return json(404, {
        code: "PGRST202",
        message: `Could not find the function public.${name} without parameters in the schema cache`,
      });
    }
    try {
      return json(200, await handler(args));
    } catch (e) {
      if (e instanceof Refusal) return json(e.status, { code: "P0001", message: e.message, details: null, hint: null });
      if (e instanceof NoAnswer) throw new TypeError("fetch failed");
      throw e;
    }
  };

  private made: Backend | null = null;

  // The page's backend client over this stand-in.
  get backend(): Backend {
    this.made ??= new Backend(testClient(this.fetch));
    return this.made;
  }

  // Makes this the stand-in behind `installedBackend`, for tests that swap backends mid-way.
  install(): this {
    installed = this;
    return this;
  }
}

let installed: FakeBackend | null = null;

// The backend the last installed stand-in answers for; the page parts in tests are given this.
export const installedBackend = {
  call(name: string, args: Record<string, unknown> = {}): Promise<unknown> {
    if (!installed) return Promise.reject(new TypeError("fetch failed"));
    return installed.backend.call(name, args);
  },
  get client() {
    return (installed ??= new FakeBackend()).backend.client;
  },
};

// A socket that never connects: unit tests have no realtime service.
export class NoSocket {
  readyState = 3;
  binaryType = "arraybuffer";
  constructor(readonly url: string) {}
  send(): void {}
  close(): void {}
  onopen: unknown = null;
  onclose: unknown = null;
  onerror: unknown = null;
  onmessage: unknown = null;
}

let clients = 0;

export function testClient(fetchImpl: typeof fetch) {
  clients += 1;
  return makeClient("http://backend.test", "sb_publishable_test", {
    fetch: fetchImpl,
    transport: NoSocket,
    storageKey: `test-client-${clients}`,
  });
}

function json(status: number, body: unknown): Response {
  return new Response(body === undefined ? "" : JSON.stringify(body), {
    status,
    headers: { "Content-Type": "application/json" },
  });
}
