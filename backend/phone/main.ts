// zelkin-phone: a phone simulator for the local backend. It signs in a test
// account with the same client library a phone app uses, claims laptop codes,
// runs zelk ins, watches, nudges over the realtime channel and disputes.

import { execFileSync } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, readFileSync, realpathSync, renameSync, writeFileSync, existsSync } from "node:fs";
import { homedir } from "node:os";
import { dirname, join } from "node:path";
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import WebSocket from "ws";
import {
  type BackendValues, backendFromRecord, parseArgs, parseBackendEnv, parseClaimInput, parseMinutes, parseMoment, parseSites,
} from "./args";

const HELP = `zelkin-phone: a phone simulator for the Zelk In backend

Usage: zelkin-phone [options] COMMAND [arguments]

Account and link (a signed-in test account; its session is kept in a file so commands chain):
  signin [--email E --password P]    sign in (or sign up) a test account; without
                                     --email a new random test account is made
  claim CODE --user NAME             claim the laptop showing CODE as user NAME
                                     (signs in a new test account when needed); CODE is
                                     the typed code or the address read from its QR picture
  status                             the linked laptop's latest report and the latest zelk in
                                     (its "state": running, ended, over or cancelled), as JSON
  watch on|off                       ask the laptop to read the computer without a zelk in

Zelk ins:
  start MINUTES [--study SITES]      start a zelk in; SITES is a comma-separated list
  extend [MINUTES]                   move the end of the running zelk in (default 10)
  end                                end the running zelk in now

Realtime channel "screen-link:<link id>":
  nudge [--warning]                  send a "nudge" broadcast (with {"warning": true})
  listen [--seconds N]               print {"event":"subscribed"} once joined, then each "nudge"
                                     received as a JSON line, for N seconds (default 30)

Disputes:
  dispute FROM TO                    dispute the moments FROM to TO of the zelk in; times are
                                     ISO date-times, epoch milliseconds, or now / now-30s / now+2m
  bundle DISPUTE FILE                download the uploaded dispute bundle to FILE ("-" = stdout)

Operator (service key):
  documents bump [--terms URL --privacy URL]   publish a new version of the agreement documents
  min-version V [--program NAME]               the lowest program version still served
  change MODE [--seconds N] [--percent N]      how screen change without input counts: off, shadow or live
  codes                                        the live unclaimed link codes, as JSON
  expire CODE                                  end a live code's life now (the laptop gets "code_expired")

Options:
  --url URL            backend address (else $SUPABASE_URL, else \`zelkin-backend env\` beside this program)
  --key KEY            publishable key (else $SUPABASE_PUBLISHABLE_KEY, else \`zelkin-backend env\`)
  --service-key KEY    service key for operator commands (else $SUPABASE_SERVICE_KEY, else \`zelkin-backend env\`)
  --session FILE       session file (else $ZELKIN_PHONE_SESSION, else ~/.local/state/zelkin-phone/session.json)
  --link ID            the link to act on (else the last one claimed with this session)
  -h, --help           this text

Every command prints JSON on success and exits 0; a failure prints "zelkin-phone: <reason>"
on standard error and exits 1 (2 for a usage error).
`;

class UsageError extends Error {}

interface SessionData {
  url?: string;
  email?: string;
  password?: string;
  linkId?: string;
  auth?: Record<string, string>;
}

// The session file: the account's credentials and tokens, the link, kept
// private to the user (mode 0600) and replaced atomically.
class SessionFile {
  data: SessionData = {};

  constructor(readonly path: string) {
    if (existsSync(path)) {
      try {
        const parsed = JSON.parse(readFileSync(path, "utf8")) as unknown;
        if (parsed && typeof parsed === "object") this.data = parsed as SessionData;
      } catch {
        throw new Error(`the session file ${path} is not readable JSON; remove it to start afresh`);
      }
    }
  }

  save(): void {
    mkdirSync(dirname(this.path), { recursive: true, mode: 0o700 });
    const temporary = `${this.path}.${process.pid}.tmp`;
    writeFileSync(temporary, JSON.stringify(this.data, null, 2) + "\n", { mode: 0o600 });
    renameSync(temporary, this.path);
  }

  // The client library's auth storage, backed by this file.
  storage() {
    return {
      getItem: (key: string): string | null => this.data.auth?.[key] ?? null,
      setItem: (key: string, value: string): void => {
        this.data.auth = { ...(this.data.auth ?? {}), [key]: value };
        this.save();
      },
      removeItem: (key: string): void => {
        if (this.data.auth && key in this.data.auth) {
          delete this.data.auth[key];
          this.save();
        }
      },
    };
  }
}

function sessionPath(option: string | true | undefined): string {
  if (typeof option === "string") return option;
  if (process.env.ZELKIN_PHONE_SESSION) return process.env.ZELKIN_PHONE_SESSION;
  const state = process.env.XDG_STATE_HOME || join(homedir(), ".local", "state");
  return join(state, "zelkin-phone", "session.json");
}

// Where the backend is: options, then the environment, then the local
// backend's own `zelkin-backend env` beside this program.
function findBackend(options: Map<string, string | true>): BackendValues {
  const fromOptions: BackendValues = {
    url: typeof options.get("url") === "string" ? (options.get("url") as string) : undefined,
    publishableKey: typeof options.get("key") === "string" ? (options.get("key") as string) : undefined,
    serviceKey: typeof options.get("service-key") === "string" ? (options.get("service-key") as string) : undefined,
  };
  const fromEnv = backendFromRecord(process.env);
  let values: BackendValues = {
    url: fromOptions.url ?? fromEnv.url,
    publishableKey: fromOptions.publishableKey ?? fromEnv.publishableKey,
    serviceKey: fromOptions.serviceKey ?? fromEnv.serviceKey,
  };
  if (!values.url || !values.publishableKey || !values.serviceKey) {
    const local = localBackendEnv();
    // the local backend's values only fill gaps, and only for the same backend
    if (local && (!values.url || sameAddress(values.url, local.url))) {
      values = {
        url: values.url ?? local.url,
        publishableKey: values.publishableKey ?? local.publishableKey,
        serviceKey: values.serviceKey ?? local.serviceKey,
      };
    }
  }
  return values;
}

function sameAddress(a: string | undefined, b: string | undefined): boolean {
  return !!a && !!b && a.replace(/\/+$/, "") === b.replace(/\/+$/, "");
}

function localBackendEnv(): BackendValues | undefined {
  let here: string;
  try {
    here = dirname(realpathSync(process.argv[1]));
  } catch {
    return undefined;
  }
  const program = join(here, "zelkin-backend");
  if (!existsSync(program)) return undefined;
  try {
    const output = execFileSync(program, ["env"], { encoding: "utf8", timeout: 10_000, stdio: ["ignore", "pipe", "ignore"] });
    return parseBackendEnv(output);
  } catch {
    return undefined;
  }
}

interface Context {
  backend: Required<Pick<BackendValues, "url" | "publishableKey">> & BackendValues;
  session: SessionFile;
  options: Map<string, string | true>;
}

function makeClient(ctx: Context): SupabaseClient {
  return createClient(ctx.backend.url, ctx.backend.publishableKey, {
    auth: {
      storage: ctx.session.storage(),
      storageKey: "zelkin-phone",
      persistSession: true,
      autoRefreshToken: false,
      detectSessionInUrl: false,
    },
    // node 20 has no WebSocket of its own; the client library builds its realtime part eagerly
    realtime: { transport: WebSocket as never },
  });
}

function serviceClient(ctx: Context): SupabaseClient {
  if (!ctx.backend.serviceKey) {
    throw new Error("this command needs the service key: pass --service-key, set SUPABASE_SERVICE_KEY, or run it beside zelkin-backend");
  }
  return createClient(ctx.backend.url, ctx.backend.serviceKey, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket as never },
  });
}

// A signed-in client: the stored session (refreshed when it ran out), else
// the stored or given credentials, else a new random test account.
async function signedIn(ctx: Context): Promise<SupabaseClient> {
  const store = ctx.session;
  if (store.data.url && !sameAddress(store.data.url, ctx.backend.url)) {
    // a session of another backend means nothing here
    store.data = {};
  }
  store.data.url = ctx.backend.url;
  const client = makeClient(ctx);
  const email = ctx.options.get("email");
  const password = ctx.options.get("password");
  if (typeof email === "string" && email !== store.data.email) {
    if (typeof password !== "string") throw new UsageError("--email needs --password");
    store.data = { url: ctx.backend.url, email, password };
    store.save();
  } else {
    const { data } = await client.auth.getSession();
    if (data.session) return client;
  }
  if (!store.data.email || !store.data.password) {
    store.data.email = `phone-${randomBytes(6).toString("hex")}@zelkin.test`;
    store.data.password = randomBytes(24).toString("base64url");
  }
  store.save();
  const credentials = { email: store.data.email, password: store.data.password };
  const first = await client.auth.signInWithPassword(credentials);
  if (first.error || !first.data.session) {
    const made = await client.auth.signUp(credentials);
    if (made.error) throw new Error(`could not sign in or sign up ${credentials.email}: ${made.error.message}`);
    if (!made.data.session) {
      const again = await client.auth.signInWithPassword(credentials);
      if (again.error || !again.data.session) {
        throw new Error(`could not sign in ${credentials.email}: ${again.error?.message ?? "no session"}`);
      }
    }
  }
  return client;
}

function linkId(ctx: Context): string {
  const option = ctx.options.get("link");
  const id = typeof option === "string" ? option : ctx.session.data.linkId;
  if (!id) throw new Error("no linked laptop yet: claim a code first (or pass --link ID)");
  return id;
}

async function call(client: SupabaseClient, name: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const { data, error } = await client.rpc(name, args);
  if (error) {
    const details = error.details ? ` (${error.details})` : "";
    throw new Error(`${error.message}${details}`);
  }
  return data;
}

function print(value: unknown): void {
  process.stdout.write(JSON.stringify(value, null, 2) + "\n");
}

async function withChannel<T>(client: SupabaseClient, id: string, use: (channel: ReturnType<SupabaseClient["channel"]>) => Promise<T>,
                              listen?: (payload: unknown) => void): Promise<T> {
  const channel = client.channel(`screen-link:${id}`, { config: { broadcast: { self: false, ack: true } } });
  if (listen) channel.on("broadcast", { event: "nudge" }, (message) => listen(message.payload));
  try {
    await new Promise<void>((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the realtime channel did not open within 10 seconds")), 10_000);
      channel.subscribe((status, err) => {
        if (status === "SUBSCRIBED") {
          clearTimeout(timer);
          resolve();
        } else if (status === "CHANNEL_ERROR" || status === "TIMED_OUT" || status === "CLOSED") {
          clearTimeout(timer);
          reject(new Error(`the realtime channel failed: ${status}${err ? ` ${err.message}` : ""}`));
        }
      });
    });
    return await use(channel);
  } finally {
    await client.removeChannel(channel);
    client.realtime.disconnect();
  }
}

// As the phone app does after changing what the laptop should know: tell the laptop to report
// now instead of at its next turn. Best effort: the change itself is already saved.
async function nudgeLaptop(client: SupabaseClient, ctx: Parameters<typeof linkId>[0]): Promise<void> {
  try {
    await withChannel(client, linkId(ctx), (channel) => channel.send({ type: "broadcast", event: "nudge", payload: {} }));
  } catch {
    // no linked laptop or no realtime: the laptop learns it at its next report
  }
}

// Any HTTP answer will do: the point is a plain message instead of the
// client library's stack traces when nothing listens there.
async function reachable(url: string): Promise<void> {
  try {
    const answer = await fetch(new URL("/auth/v1/settings", url), { signal: AbortSignal.timeout(10_000) });
    await answer.body?.cancel();
  } catch (error) {
    const cause = error instanceof Error && error.cause instanceof Error ? error.cause.message : String(error);
    throw new Error(`cannot reach the backend at ${url} (${cause}); is zelkin-backend running?`);
  }
}

async function run(argv: string[]): Promise<void> {
  let parsed;
  try {
    parsed = parseArgs(argv);
  } catch (error) {
    throw new UsageError(error instanceof Error ? error.message : String(error));
  }
  const { command, options } = parsed;
  if (options.has("help") || command.length === 0 || command[0] === "help") {
    process.stdout.write(HELP);
    return;
  }
  const backend = findBackend(options);
  if (!backend.url || !backend.publishableKey) {
    throw new Error("no backend found: start zelkin-backend, or pass --url and --key, or set SUPABASE_URL and SUPABASE_PUBLISHABLE_KEY");
  }
  await reachable(backend.url);
  const ctx: Context = {
    backend: { ...backend, url: backend.url, publishableKey: backend.publishableKey },
    session: new SessionFile(sessionPath(options.get("session"))),
    options,
  };
  const [name, ...rest] = command;
  const need = (count: number, usage: string) => {
    if (rest.length !== count) throw new UsageError(`usage: zelkin-phone ${usage}`);
  };

  switch (name) {
    case "signin": {
      need(0, "signin [--email E --password P]");
      const client = await signedIn(ctx);
      const { data } = await client.auth.getUser();
      print({ email: ctx.session.data.email, user_id: data.user?.id ?? null });
      return;
    }
    case "claim": {
      need(1, "claim CODE --user NAME");
      const user = options.get("user");
      if (typeof user !== "string") throw new UsageError("usage: zelkin-phone claim CODE --user NAME");
      const input = parseClaimInput(rest[0]);
      const client = await signedIn(ctx);
      // A scanned picture's token proves sight of the laptop; a typed code is a guess to the backend.
      const reply = (input.claim
        ? await call(client, "phone_claim_scanned", { p_code: input.code, p_claim: input.claim, p_username: user })
        : await call(client, "phone_claim", { p_code: input.code, p_username: user })) as Record<string, unknown>;
      if (reply.claimed !== true) throw new Error(String(reply.error ?? "the code was not claimed"));
      ctx.session.data.linkId = String(reply.link_id);
      ctx.session.save();
      print(reply);
      return;
    }
    case "status": {
      need(0, "status");
      const client = await signedIn(ctx);
      print(await call(client, "phone_link_status", { p_link_id: linkId(ctx) }));
      return;
    }
    case "watch": {
      if (rest.length !== 1 || (rest[0] !== "on" && rest[0] !== "off")) throw new UsageError("usage: zelkin-phone watch on|off");
      const client = await signedIn(ctx);
      print(await call(client, "phone_link_watch", { p_link_id: linkId(ctx), p_on: rest[0] === "on" }));
      await nudgeLaptop(client, ctx);
      return;
    }
    case "start": {
      need(1, "start MINUTES [--study SITES]");
      const client = await signedIn(ctx);
      print(await call(client, "phone_zelk_in_start", {
        p_minutes: parseMinutes(rest[0]), p_study_sites: parseSites(options.get("study")),
      }));
      await nudgeLaptop(client, ctx);
      return;
    }
    case "extend": {
      if (rest.length > 1) throw new UsageError("usage: zelkin-phone extend [MINUTES]");
      const client = await signedIn(ctx);
      print(await call(client, "phone_zelk_in_extend", { p_minutes: parseMinutes(rest[0], 10) }));
      await nudgeLaptop(client, ctx);
      return;
    }
    case "end": {
      need(0, "end");
      const client = await signedIn(ctx);
      print(await call(client, "phone_zelk_in_end"));
      await nudgeLaptop(client, ctx);
      return;
    }
    case "nudge": {
      need(0, "nudge [--warning]");
      const client = await signedIn(ctx);
      const id = linkId(ctx);
      const payload = options.has("warning") ? { warning: true } : {};
      const result = await withChannel(client, id, (channel) => channel.send({ type: "broadcast", event: "nudge", payload }));
      if (result !== "ok") throw new Error(`the nudge was not sent: ${result}`);
      print({ sent: true, topic: `screen-link:${id}`, payload });
      return;
    }
    case "listen": {
      need(0, "listen [--seconds N]");
      const seconds = Number(options.get("seconds") ?? 30);
      if (!Number.isFinite(seconds) || seconds <= 0) throw new UsageError("--seconds must be a positive number");
      const client = await signedIn(ctx);
      const id = linkId(ctx);
      await withChannel(client, id, () => new Promise<void>((resolve) => {
        process.stdout.write(JSON.stringify({ event: "subscribed", topic: `screen-link:${id}` }) + "\n");
        const timer = setTimeout(resolve, seconds * 1000);
        process.once("SIGINT", () => { clearTimeout(timer); resolve(); });
        process.once("SIGTERM", () => { clearTimeout(timer); resolve(); });
      }), (payload) => process.stdout.write(JSON.stringify({ event: "nudge", payload }) + "\n"));
      return;
    }
    case "dispute": {
      need(2, "dispute FROM TO");
      const now = Date.now();
      const from = parseMoment(rest[0], now);
      const to = parseMoment(rest[1], now);
      const client = await signedIn(ctx);
      print(await call(client, "phone_dispute_create", {
        p_link_id: linkId(ctx), p_from: from.toISOString(), p_to: to.toISOString(),
      }));
      return;
    }
    case "bundle": {
      need(2, "bundle DISPUTE FILE");
      const client = await signedIn(ctx);
      const dispute = (await call(client, "phone_dispute", { p_dispute_id: rest[0] })) as Record<string, unknown>;
      const path = String(dispute.path);
      let download = await client.storage.from("dispute-videos").download(path);
      if (download.error && ctx.backend.serviceKey) {
        // a backend without storage read policies: read it as the operator
        download = await serviceClient(ctx).storage.from("dispute-videos").download(path);
      }
      if (download.error || !download.data) {
        const sent = dispute.sent === true ? "" : " (the laptop has not sent it yet)";
        throw new Error(`could not download ${path}${sent}: ${download.error?.message ?? "no data"}`);
      }
      const bytes = Buffer.from(await download.data.arrayBuffer());
      if (rest[1] === "-") {
        process.stdout.write(bytes);
      } else {
        writeFileSync(rest[1], bytes);
        print({ dispute_id: dispute.dispute_id, path, file: rest[1], bytes: bytes.length, sent: dispute.sent });
      }
      return;
    }
    case "documents": {
      if (rest.length !== 1 || rest[0] !== "bump") throw new UsageError("usage: zelkin-phone documents bump [--terms URL --privacy URL]");
      const args: Record<string, unknown> = {};
      if (typeof options.get("terms") === "string") args.p_terms_url = options.get("terms");
      if (typeof options.get("privacy") === "string") args.p_privacy_url = options.get("privacy");
      print(await call(serviceClient(ctx), "admin_documents_bump", args));
      return;
    }
    case "min-version": {
      need(1, "min-version V [--program NAME]");
      const program = options.get("program");
      print(await call(serviceClient(ctx), "admin_set_min_version", {
        p_version: rest[0], p_program: typeof program === "string" ? program : "app",
      }));
      return;
    }
    case "change": {
      need(1, "change MODE [--seconds N] [--percent N]");
      const args: Record<string, unknown> = { p_mode: rest[0] };
      for (const name of ["seconds", "percent"]) {
        const value = options.get(name);
        if (typeof value !== "string") continue;
        if (!/^\d{1,4}$/.test(value)) throw new UsageError(`--${name} takes a whole number`);
        args[`p_${name}`] = Number(value);
      }
      print(await call(serviceClient(ctx), "admin_set_change", args));
      return;
    }
    case "codes": {
      need(0, "codes");
      print(await call(serviceClient(ctx), "admin_live_codes"));
      return;
    }
    case "expire": {
      need(1, "expire CODE");
      print(await call(serviceClient(ctx), "admin_expire_code", { p_code: rest[0] }));
      return;
    }
    default:
      throw new UsageError(`unknown command "${name}"; see zelkin-phone --help`);
  }
}

run(process.argv.slice(2)).then(
  () => process.exit(0),
  (error: unknown) => {
    process.stderr.write(`zelkin-phone: ${error instanceof Error ? error.message : String(error)}\n`);
    process.exit(error instanceof UsageError ? 2 : 1);
  },
);
