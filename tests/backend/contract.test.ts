// The backend contract as the laptop page and the phone see it, through the
// real client library against a running backend (SUPABASE_URL,
// SUPABASE_PUBLISHABLE_KEY, SUPABASE_SERVICE_KEY), and the phone simulator
// driven as a process.

import test from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { createHash, createHmac, randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createClient, type SupabaseClient } from "@supabase/supabase-js";
import WebSocket from "ws";
import { clusterData, clusterMissing, clusterSql } from "../harness/cluster";

const URL_ = process.env.SUPABASE_URL ?? "";
const PUBLISHABLE = process.env.SUPABASE_PUBLISHABLE_KEY ?? "";
const SERVICE = process.env.SUPABASE_SERVICE_KEY ?? "";
const BIN_DIR = process.env.ZELKIN_BIN_DIR ?? join(process.env.ZELKIN_BUILD_DIR ?? join(process.cwd(), "build"), "bin");
const PHONE = process.env.ZELKIN_PHONE ?? join(BIN_DIR, "zelkin-phone");
const CODE_ALPHABET = /^[ABCDEFGHJKMNPQRSTUVWXYZ23456789]{8}$/;
const DEVICE = "Windows · Zelk In app";
const work = mkdtempSync(join(tmpdir(), "zelkin-contract-"));

if (!URL_ || !PUBLISHABLE || !SERVICE) {
  throw new Error("SUPABASE_URL, SUPABASE_PUBLISHABLE_KEY and SUPABASE_SERVICE_KEY must name a running backend (zelkin-backend env)");
}

test.after(() => rmSync(work, { recursive: true, force: true }));

function client(key = PUBLISHABLE, headers: Record<string, string> = {}): SupabaseClient {
  return createClient(URL_, key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    global: { headers },
    // node 20 has no WebSocket of its own; the client library builds its realtime part eagerly
    realtime: { transport: WebSocket as never },
  });
}

const laptop = client();
const operator = client(SERVICE);

class CallError extends Error {
  constructor(readonly body: { message: string; code?: string; details?: string | null }) {
    super(body.message);
  }
}

async function rpc<T = Record<string, any>>(who: SupabaseClient, name: string, args: Record<string, unknown> = {}): Promise<T> {
  const { data, error } = await who.rpc(name, args);
  if (error) throw new CallError(error);
  return data as T;
}

async function fails(promise: Promise<unknown>, word: string | RegExp): Promise<CallError> {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof CallError, `expected a backend error, got ${String(error)}`);
    if (typeof word === "string") assert.equal(error.message, word);
    else assert.match(error.message, word);
    return error;
  }
  assert.fail(`expected the error ${String(word)}`);
}

interface Link { id: string; code: string; secret: string; expires_in_seconds: number; [key: string]: unknown }

async function newLink(args: Record<string, unknown> = { p_device: DEVICE, p_program: "app", p_version: "0.1.1" }): Promise<Link> {
  return rpc<Link>(laptop, "screen_link_create", args);
}

function report(link: Link, extra: Record<string, unknown> = {}) {
  return rpc(laptop, "screen_link_report", {
    p_id: link.id, p_secret: link.secret, p_state: "ok", p_reason: null, p_screens: 1, p_zelk_in_id: null,
    p_distractions: 0, p_reasons: [], p_snapshots: 0, p_fingerprint: null, p_changed_ago: 3, p_typing_ago: null,
    p_keys: true, p_open: [], p_shadow: null, ...extra,
  });
}

// The claim token of a link's QR picture, derived from its secret as the laptop does.
function claimToken(link: Link): string {
  return createHash("sha256").update(`zelkin-qr-claim:${link.secret}`, "utf8").digest("hex").slice(0, 32);
}

// A signed-in phone account made with the client library, as a phone app would.
// A loopback address of its own (127.0.0.2 to 127.0.0.254) stands for another client
// machine: the local backend takes the client's address from the connection.
const LOCAL = /^(127\.0\.0\.1|localhost)$/.test(new URL(URL_).hostname);
// Each call gives an address in a /24 no other test of this run has used, so budgets spent by
// one test never meet another; `near` gives another address in the /24 of a given one.
const usedNetworks = new Set<string>();
function otherAddress(): string {
  for (;;) {
    const [a, b] = randomBytes(2);
    const network = `127.${1 + a % 254}.${b}`;
    if (!usedNetworks.has(network)) {
      usedNetworks.add(network);
      return `${network}.${2 + randomBytes(1)[0] % 100}`;
    }
  }
}
function near(address: string, host: number): string {
  return `${address.split(".").slice(0, 3).join(".")}.${host}`;
}

// A remote procedure called from a given local address (through curl, which binds it
// plainly); the HTTP status and the parsed answer.
function rpcFrom(address: string, name: string, args: Record<string, unknown>, bearer = PUBLISHABLE,
                 headers: Record<string, string> = {}): Promise<{ status: number; body: any }> {
  const all = { apikey: PUBLISHABLE, Authorization: `Bearer ${bearer}`, "Content-Type": "application/json", ...headers };
  const argv = ["-s", "-m", "20", "--interface", address, "-X", "POST", "--data-binary", JSON.stringify(args),
                "-w", "\n%{http_code}", ...Object.entries(all).flatMap(([k, v]) => ["-H", `${k}: ${v}`]),
                `${URL_}/rest/v1/rpc/${name}`];
  return new Promise((resolve, reject) => {
    execFile("curl", argv, (error, stdout) => {
      if (error) return reject(error);
      const cut = stdout.lastIndexOf("\n");
      const text = stdout.slice(0, cut);
      resolve({ status: Number(stdout.slice(cut + 1)), body: text ? JSON.parse(text) : null });
    });
  });
}

async function phoneAccount(): Promise<SupabaseClient> {
  const phone = client();
  const { data, error } = await phone.auth.signUp({
    email: `contract-${randomBytes(6).toString("hex")}@zelkin.test`,
    password: randomBytes(18).toString("base64url"),
  });
  assert.equal(error, null);
  assert.ok(data.session, "sign-up gives a session");
  return phone;
}

async function claimed(): Promise<{ link: Link; phone: SupabaseClient; username: string }> {
  const link = await newLink();
  const phone = await phoneAccount();
  const username = `user${randomBytes(4).toString("hex")}`;
  const reply = await rpc(phone, "phone_claim", { p_code: link.code, p_username: username });
  assert.equal(reply.claimed, true);
  return { link, phone, username };
}

// A claimed link whose user agreed on the laptop to the current documents, as the agree view does.
async function agreed(): Promise<{ link: Link; phone: SupabaseClient; username: string }> {
  const claim = await claimed();
  await agreeOnLaptop(claim.link);
  return claim;
}

async function agreeOnLaptop(link: Link): Promise<void> {
  const { version } = (await report(link)).agreement;
  await rpc(laptop, "screen_link_agree", { p_id: link.id, p_secret: link.secret, p_version: version, p_adult: true, p_terms: true, p_screen: true });
}

// SQL as the service role on the cluster of the local backend this run started
// (ZELKIN_BACKEND_DATA), for what the API cannot set up: times in the past, many rows.
// Values go in as psql variables (:'name').
const BACKEND_DATA = clusterData;
const serviceSql = clusterSql;
const noSql = clusterMissing;

function hmacHex(secret: string, nonce: string): string {
  return createHmac("sha256", Buffer.from(secret, "utf8")).update(Buffer.from(nonce, "utf8")).digest("hex");
}

interface Run { code: number; stdout: string; stderr: string }

function phoneRun(session: string, ...args: string[]): Promise<Run> {
  return new Promise((resolve) => {
    execFile(PHONE, args, {
      env: { ...process.env, ZELKIN_PHONE_SESSION: session }, timeout: 30_000, encoding: "utf8",
    }, (error, stdout, stderr) => {
      resolve({ code: error ? (typeof error.code === "number" ? error.code : 1) : 0, stdout, stderr });
    });
  });
}

async function phoneJson(session: string, ...args: string[]): Promise<any> {
  const run = await phoneRun(session, ...args);
  assert.equal(run.code, 0, `zelkin-phone ${args.join(" ")} failed: ${run.stderr}`);
  return JSON.parse(run.stdout);
}

test("screen_settings gives the distraction list and every timing at its default", async () => {
  const settings = await rpc(laptop, "screen_settings");
  assert.ok(Array.isArray(settings.blocklist) && settings.blocklist.length > 10);
  for (const name of settings.blocklist) assert.equal(name, String(name).trim().toLowerCase());
  assert.ok(!settings.blocklist.includes("youtube"), "the video site is asked about, not listed");
  assert.ok(Array.isArray(settings.apps) && settings.apps.length > 5);
  for (const app of settings.apps) {
    assert.equal(typeof app.name, "string");
    assert.ok(Array.isArray(app.win) && Array.isArray(app.mac));
  }
  assert.ok(settings.apps.some((app: any) => app.win.includes("steam")));
  // Linux names where a Linux build exists; none for the others.
  const linux = (name: string) => settings.apps.find((app: any) => app.name === name)?.linux;
  assert.deepEqual(linux("Steam"), ["steam", "steamwebhelper"]);
  assert.deepEqual(linux("Minecraft"), ["minecraft-launcher"]);
  assert.equal(linux("Netflix"), undefined);
  assert.ok(settings.sites.includes("netflix.com") && settings.sites.includes("twitch.tv"));
  assert.deepEqual(settings.change, { mode: "shadow", seconds: 10, percent: 10 });
  assert.deepEqual(settings.memory, { seconds: 30, every_seconds: 2 });
  assert.deepEqual(settings.settings, {
    warning_seconds: 5, lost_seconds: 60, reshare_seconds: 10, snapshot_seconds: 10, warning_allowance: 2,
  });
});

test("screen_link_create: both argument sets, fresh codes and secrets, settings in the reply", async () => {
  const links = [await newLink(), await newLink({ p_device: DEVICE }), await newLink({ p_device: DEVICE, p_program: "app", p_version: null })];
  for (const link of links) {
    assert.match(link.id, /^[0-9a-f-]{36}$/);
    assert.match(link.code, CODE_ALPHABET);
    assert.match(link.secret, /^[0-9a-f]{64}$/);
    assert.equal(link.expires_in_seconds, 600);
    assert.ok(Array.isArray(link.blocklist) && typeof link.settings === "object");
  }
  assert.equal(new Set(links.map((l) => l.code)).size, 3);
  assert.equal(new Set(links.map((l) => l.secret)).size, 3);
  const fresh = await report(links[1]);
  assert.equal(fresh.claimed, false);
  assert.equal(fresh.update_needed, false);
});

test("wrong argument sets and bad input", async (t) => {
  await t.test("unknown argument names: Could not find the function", async () => {
    await fails(rpc(laptop, "screen_link_create", { p_device: DEVICE, p_platform: "x" }), /Could not find the function/);
    await fails(rpc(laptop, "screen_link_create", {}), /Could not find the function/);
    const link = await newLink();
    await fails(report(link, { p_extra_field: 1 }), /Could not find the function/);
  });
  await t.test("malformed values give invalid_argument", async () => {
    const link = await newLink();
    const cases: [string, Record<string, unknown>][] = [
      ["screen_link_create", { p_device: "" }],
      ["screen_link_create", { p_device: "x".repeat(121) }],
      ["screen_link_create", { p_device: DEVICE, p_program: "App!", p_version: "1" }],
      ["screen_link_report", { p_id: link.id, p_secret: link.secret, p_state: "sleeping" }],
      ["screen_link_report", { p_id: link.id, p_secret: link.secret, p_state: "ok", p_reasons: { a: 1 } }],
      ["screen_link_report", { p_id: link.id, p_secret: link.secret, p_state: "ok", p_reasons: [1, 2] }],
      ["screen_link_report", { p_id: link.id, p_secret: link.secret, p_state: "ok", p_fingerprint: "xyz" }],
      ["screen_link_report", { p_id: link.id, p_secret: link.secret, p_state: "ok", p_open: [{ name: 3 }] }],
      ["screen_link_report", { p_id: link.id, p_secret: link.secret, p_state: "ok", p_zelk_in_id: "not-an-id" }],
    ];
    for (const [name, args] of cases) {
      const error = await fails(rpc(laptop, name, args), "invalid_argument");
      assert.ok(error.body.details, `${name} ${JSON.stringify(args)} explains itself`);
    }
  });
});

test("screen_link_report: the full form, the older forms and the page-closed beacon", async () => {
  const link = await newLink();
  const full = await report(link, {
    p_state: "warning", p_reason: "steam", p_screens: 2, p_reasons: ["steam"], p_distractions: 1,
    p_open: [{ name: "steam", site: false }], p_fingerprint: "a".repeat(64), p_snapshots: 3, p_shadow: 0,
  });
  assert.equal(full.claimed, false);
  assert.equal(full.username, null);
  assert.equal(full.watching, false);
  assert.equal(full.update_needed, false);
  assert.equal(full.agreement, undefined);
  assert.equal(full.zelk_in, undefined);
  assert.deepEqual(full.dispute_uploads, []);
  assert.ok(Math.abs(Date.parse(full.server_time) - Date.now()) < 60_000, "server_time is a date-time near now");

  const base = { p_id: link.id, p_secret: link.secret, p_state: "ok", p_reason: null, p_screens: 1, p_zelk_in_id: null,
    p_distractions: 0, p_reasons: [], p_snapshots: 0, p_fingerprint: null };
  await rpc(laptop, "screen_link_report", { ...base, p_changed_ago: 1, p_typing_ago: 2 });
  await rpc(laptop, "screen_link_report", base);
  const beacon = await rpc(laptop, "screen_link_report",
    { p_id: link.id, p_secret: link.secret, p_state: "not_sharing", p_reason: "page closed", p_screens: 1 });
  assert.equal(beacon.claimed, false);
});

test("link_not_found: wrong secret, unknown or malformed id, ended link", async () => {
  const link = await newLink();
  const wrong = { ...link, secret: "0".repeat(64) };
  const calls: [string, Record<string, unknown>][] = [
    ["screen_link_report", { p_id: wrong.id, p_secret: wrong.secret, p_state: "ok" }],
    ["screen_link_check", { p_id: wrong.id, p_secret: wrong.secret, p_answer: "" }],
    ["screen_link_agree", { p_id: wrong.id, p_secret: wrong.secret, p_version: 1, p_adult: true, p_terms: true, p_screen: true }],
    ["screen_link_end", { p_id: wrong.id, p_secret: wrong.secret }],
    ["screen_link_cancel_zelk_in", { p_id: wrong.id, p_secret: wrong.secret, p_zelk_in_id: link.id }],
    ["screen_link_dispute_sent", { p_id: wrong.id, p_secret: wrong.secret, p_dispute: link.id }],
    ["screen_link_report", { p_id: "00000000-0000-4000-8000-000000000000", p_secret: link.secret, p_state: "ok" }],
    ["screen_link_report", { p_id: "not a uuid", p_secret: link.secret, p_state: "ok" }],
    ["screen_link_report", { p_id: link.id, p_secret: link.secret.slice(0, 63), p_state: "ok" }],
  ];
  for (const [name, args] of calls) await fails(rpc(laptop, name, args), "link_not_found");

  assert.deepEqual(await rpc(laptop, "screen_link_end", { p_id: link.id, p_secret: link.secret }), { ended: true });
  await fails(report(link), "link_not_found");
});

test("code_expired after the code's life, for every call but the end", async () => {
  const link = await newLink();
  const expired = await rpc(operator, "admin_expire_code", { p_code: link.code.toLowerCase() });
  assert.equal(expired.link_id, link.id);
  await fails(report(link), "code_expired");
  await fails(rpc(laptop, "screen_link_check", { p_id: link.id, p_secret: link.secret, p_answer: null }), "code_expired");
  const codes = await rpc<any[]>(operator, "admin_live_codes");
  assert.ok(!codes.some((c) => c.code === link.code), "an expired code is not live");
  const phone = await phoneAccount();
  const miss = await rpc(phone, "phone_claim", { p_code: link.code, p_username: `u${randomBytes(4).toString("hex")}` });
  assert.deepEqual(miss, { claimed: false, error: "code_expired" });
  await rpc(laptop, "screen_link_end", { p_id: link.id, p_secret: link.secret });
});

test("slow_down when one client creates links too fast; addresses a client writes are not believed", async (t) => {
  if (!LOCAL) return t.skip("needs the local backend, reached from several loopback addresses");
  const spoofs = { "x-forwarded-for": "198.51.100.7", "x-real-ip": "198.51.100.8", "cf-connecting-ip": "198.51.100.9",
                   forwarded: "for=198.51.100.10" };
  const plain = await rpc(operator, "admin_rate_client");
  const spoofed = await rpc(client(SERVICE, spoofs), "admin_rate_client");
  assert.notEqual(plain.client, "unknown", "the backend names the caller's address");
  assert.equal(spoofed.client, plain.client, "forwarding headers from the client change nothing");

  const address = otherAddress();
  const seen = await rpcFrom(address, "admin_rate_client", {}, SERVICE);
  assert.notEqual(seen.body.client, plain.client, "another address is another client");
  const limit = 60;
  const made: Link[] = [];
  let slowed = false;
  for (let i = 0; i <= limit && !slowed; i++) {
    const { status, body } = await rpcFrom(address, "screen_link_create", { p_device: DEVICE }, PUBLISHABLE, spoofs);
    if (status === 200) made.push(body);
    else {
      assert.equal(body.message, "slow_down");
      slowed = true;
    }
  }
  assert.ok(slowed, "the burst is slowed down");
  assert.equal(made.length, limit);
  await newLink(); // other clients are not held up
  await Promise.all(made.map((l) => rpc(laptop, "screen_link_end", { p_id: l.id, p_secret: l.secret })));
});

test("wrong codes are budgeted per account, per client address and per network", async (t) => {
  if (!LOCAL) return t.skip("needs the local backend, reached from several loopback addresses");
  const address = otherAddress();
  const token = async (phone: SupabaseClient) => (await phone.auth.getSession()).data.session!.access_token;
  const claim = async (bearer: string, code: string, from = address) =>
    (await rpcFrom(from, "phone_claim", { p_code: code, p_username: `g${randomBytes(5).toString("hex")}` }, bearer)).body;
  const guess = () => Array.from(randomBytes(8), (b) => "ABCDEFGHJKMNPQRSTUVWXYZ23456789"[b % 31]).join("");

  // An account has 10 misses in ten minutes; the 11th try is slowed down whatever it holds.
  const first = await token(await phoneAccount());
  for (let i = 0; i < 10; i++) assert.deepEqual(await claim(first, guess()), { claimed: false, error: "link_not_found" });
  const link = await newLink();
  assert.equal((await claim(first, link.code)).message, "slow_down");
  // An address has 30 misses, across however many accounts.
  for (let i = 0; i < 2; i++) {
    const next = await token(await phoneAccount());
    for (let j = 0; j < 10; j++) assert.equal((await claim(next, guess())).error, "link_not_found");
  }
  const fresh = await token(await phoneAccount());
  assert.equal((await claim(fresh, link.code)).message, "slow_down", "a fresh account on a spent address waits");
  // A network (an IPv4 /24) has 90 misses, across however many of its addresses.
  for (const host of [150, 151]) {
    for (let i = 0; i < 3; i++) {
      const next = await token(await phoneAccount());
      for (let j = 0; j < 10; j++) assert.equal((await claim(next, guess(), near(address, host))).error, "link_not_found");
    }
  }
  assert.equal((await claim(fresh, link.code, near(address, 152))).message, "slow_down", "a fresh address on a spent network waits");
  // Elsewhere the right code still works.
  const won = await claim(fresh, link.code, otherAddress());
  assert.equal(won.claimed, true);
  assert.equal(won.link_id, link.id);
});

test("a scanned QR picture claims past every spent budget; its token must match the code", async (t) => {
  if (!LOCAL) return t.skip("needs the local backend, reached from several loopback addresses");
  const address = otherAddress();
  const bearer = (await (await phoneAccount()).auth.getSession()).data.session!.access_token;
  const scan = (link: Link, claim: string, code = link.code) =>
    rpcFrom(address, "phone_claim_scanned", { p_code: code, p_claim: claim, p_username: `s${randomBytes(5).toString("hex")}` }, bearer);
  const guess = () => Array.from(randomBytes(8), (b) => "ABCDEFGHJKMNPQRSTUVWXYZ23456789"[b % 31]).join("");
  for (let i = 0; i < 10; i++) {
    await rpcFrom(address, "phone_claim", { p_code: guess(), p_username: `s${randomBytes(5).toString("hex")}` }, bearer);
  }
  const link = await newLink();
  const typed = await rpcFrom(address, "phone_claim", { p_code: link.code, p_username: "typed" }, bearer);
  assert.equal(typed.body.message, "slow_down", "this account and address have spent their typed budget");
  const other = await newLink();
  const refused: [string, string, string][] = [
    ["another link's token", claimToken(other), link.code],
    ["another link's code", claimToken(link), other.code],
    ["a made-up token", "0".repeat(32), link.code],
  ];
  for (const [what, claim, code] of refused) {
    assert.deepEqual((await scan(link, claim, code)).body, { claimed: false, error: "link_not_found" }, what);
  }
  assert.equal((await scan(link, "not hex")).body.message, "invalid_argument");
  const won = await scan(link, claimToken(link));
  assert.equal(won.status, 200);
  assert.equal(won.body.claimed, true);
  assert.equal(won.body.link_id, link.id);
  assert.equal((await report(link)).claimed, true);
  assert.deepEqual((await scan(link, claimToken(link))).body, { claimed: false, error: "link_not_found" }, "a claimed link is taken");
});

test("wrong codes are budgeted overall: 600 in ten minutes over all accounts and addresses", async (t) => {
  if (!LOCAL) return t.skip("needs the local backend, reached from several loopback addresses");
  if (noSql) return t.skip(noSql);
  const token = async (phone: SupabaseClient) => (await phone.auth.getSession()).data.session!.access_token;
  const claim = async (bearer: string, code: string, from: string) =>
    (await rpcFrom(from, "phone_claim", { p_code: code, p_username: `o${randomBytes(5).toString("hex")}` }, bearer)).body;
  const link = await newLink();
  // The misses of other accounts and addresses, up to one short of the budget.
  const filler = await token(await phoneAccount());
  assert.equal((await claim(filler, "WRONGCODE", otherAddress())).error, "link_not_found");
  const marker = `overall-budget-${randomBytes(4).toString("hex")}`;
  try {
    serviceSql(`insert into public.claim_failures (account_id, client_key)
                select f.account_id, :'marker' || '-' || n
                  from (select account_id from public.claim_failures order by failed_at desc limit 1) f,
                       generate_series(1, 599 - (select count(*) from public.claim_failures
                                                  where failed_at > now() - interval '10 minutes')) n;`, { marker });
    // The 600th miss is still answered; after it every claim waits, wherever it comes from.
    const last = await token(await phoneAccount());
    assert.equal((await claim(last, "WRONGCODE", otherAddress())).error, "link_not_found");
    const fresh = await token(await phoneAccount());
    assert.equal((await claim(fresh, link.code, otherAddress())).message, "slow_down");
    assert.equal(serviceSql("select count(*) from public.links where id = :'id' and claimed_at is null", { id: link.id }), "1",
                 "the code was not even looked at");
    // The user who sees the laptop scans its QR picture: no stranger's misses hold that back.
    const scanned = await rpcFrom(otherAddress(), "phone_claim_scanned",
      { p_code: link.code, p_claim: claimToken(link), p_username: `o${randomBytes(5).toString("hex")}` }, fresh);
    assert.equal(scanned.body.claimed, true);
  } finally {
    serviceSql("delete from public.claim_failures where client_key like :'marker' || '-%';", { marker });
  }
  // Below the budget again, the right code works.
  const again = await newLink();
  const won = await claim(await token(await phoneAccount()), again.code, otherAddress());
  assert.equal(won.claimed, true);
});

test("misses are counted under a lock: a claim waits for one in progress instead of passing the budget beside it", async (t) => {
  if (!LOCAL) return t.skip("needs the local backend, reached from several loopback addresses");
  if (noSql) return t.skip(noSql);
  const holder = await phoneAccount();
  const holderId = (await holder.auth.getSession()).data.session!.user.id;
  const marker = `lock-${randomBytes(4).toString("hex")}`;
  const window = "failed_at > now() - interval '10 minutes'";
  let psql: ReturnType<typeof spawn> | undefined;
  try {
    serviceSql(`insert into public.claim_failures (account_id, client_key)
                select (select id from public.accounts limit 1), :'marker' || '-' || n
                  from generate_series(1, 599 - (select count(*) from public.claim_failures where ${window})) n;`, { marker });
    // One claim misses inside a transaction that stays open a moment: the 600th miss.
    psql = spawn("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", join(BACKEND_DATA, "run"), "-p", "54329", "-U", "postgres",
                          "-d", "postgres", "-v", `uid=${holderId}`], { env: { ...process.env, PGAPPNAME: marker }, stdio: ["pipe", "ignore", "inherit"] });
    const ended = new Promise<number | null>((resolve) => psql!.on("close", resolve));
    psql.stdin!.end(`begin;
      set local role authenticated;
      select set_config('request.jwt.claims', json_build_object('sub', :'uid', 'role', 'authenticated')::text, true);
      select set_config('request.headers', '{"cf-connecting-ip": "127.254.254.254"}', true);
      select public.phone_claim('WRONGCODE', 'holder${randomBytes(3).toString("hex")}');
      select pg_sleep(3);
      commit;\n`);
    const deadline = Date.now() + 20_000;
    while (serviceSql(`select count(*) from pg_stat_activity where application_name = :'marker' and query like '%pg_sleep%'`,
                      { marker }, "postgres") !== "1") {
      assert.ok(Date.now() < deadline, "the open claim never reached its pause");
      await new Promise((r) => setTimeout(r, 50));
    }
    // Meanwhile another miss comes in: it must wait and find the budget spent.
    const bearer = (await (await phoneAccount()).auth.getSession()).data.session!.access_token;
    const other = await rpcFrom(otherAddress(), "phone_claim", { p_code: "WRONGCODE", p_username: `l${randomBytes(5).toString("hex")}` }, bearer);
    assert.equal(await ended, 0);
    assert.equal(other.body.message, "slow_down");
    assert.equal(serviceSql(`select count(*) from public.claim_failures where ${window}`), "600");
  } finally {
    psql?.kill();
    serviceSql(`delete from public.claim_failures where client_key like :'marker' || '-%' or ${window};`, { marker });
  }
});

test("strangers' creations do not block link creation: budgets per address, per network and a high overall cap", async (t) => {
  if (!LOCAL) return t.skip("needs the local backend, reached from several loopback addresses");
  if (noSql) return t.skip(noSql);
  const marker = `flood-${randomBytes(4).toString("hex")}`;
  const address = otherAddress();
  const { network } = (await rpcFrom(address, "admin_rate_client", {}, SERVICE)).body;
  const create = (from: string) => rpcFrom(from, "screen_link_create", { p_device: DEVICE });
  const flood = (count: number, client: string, net: string) =>
    serviceSql(`insert into public.links (code_expires_at, secret_hash, device, client_key, client_net)
                select now() + interval '10 minutes', '\\x00', 'flood', :'client' || '-' || (n % 20), :'net'
                  from generate_series(1, :'count') n;`, { client: `${marker}`, net, count });
  try {
    // 1,200 creations from 20 addresses elsewhere leave room for everyone else.
    flood(1200, marker, `${marker}-elsewhere`);
    assert.equal((await create(otherAddress())).status, 200);
    // A network has 240 a minute, over all its addresses.
    flood(239, `${marker}-net`, network);
    assert.equal((await create(near(address, 200))).status, 200);
    const slowed = await create(near(address, 201));
    assert.equal(slowed.body.message, "slow_down", "a fresh address on a spent network waits");
    assert.equal((await create(otherAddress())).status, 200, "other networks are not held up");
  } finally {
    serviceSql("delete from public.links where device = 'flood' and client_key like :'marker' || '%';", { marker });
  }
});

test("screen_link_check: a fresh nonce each time, answered with HMAC-SHA-256(secret, nonce)", async () => {
  const link = await newLink();
  const first = await rpc(laptop, "screen_link_check", { p_id: link.id, p_secret: link.secret, p_answer: null });
  assert.equal(first.verified, false);
  assert.match(first.nonce, /^[0-9a-f]{32}$/);
  const second = await rpc(laptop, "screen_link_check", { p_id: link.id, p_secret: link.secret, p_answer: hmacHex(link.secret, first.nonce) });
  assert.equal(second.verified, true);
  assert.notEqual(second.nonce, first.nonce);
  const replay = await rpc(laptop, "screen_link_check", { p_id: link.id, p_secret: link.secret, p_answer: hmacHex(link.secret, first.nonce) });
  assert.equal(replay.verified, false, "an answer to an old nonce does not count");
  const garbage = await rpc(laptop, "screen_link_check", { p_id: link.id, p_secret: link.secret, p_answer: "zz" });
  assert.equal(garbage.verified, false);
  const upper = await rpc(laptop, "screen_link_check", { p_id: link.id, p_secret: link.secret, p_answer: hmacHex(link.secret, garbage.nonce).toUpperCase() });
  assert.equal(upper.verified, true);
});

test("update_needed when the version at creation is below the minimum", async () => {
  const program = `contract${randomBytes(3).toString("hex")}`;
  await rpc(operator, "admin_set_min_version", { p_version: "2.1", p_program: program });
  const cases: [string | null, boolean][] = [["1.9.9", true], ["2.0.10", true], ["2.1", false], ["2.1.0", false], ["10.0.0", false], [null, false]];
  for (const [version, needed] of cases) {
    const link = await newLink({ p_device: DEVICE, p_program: program, p_version: version });
    assert.equal((await report(link)).update_needed, needed, `version ${version}`);
  }
  await fails(rpc(operator, "admin_set_min_version", { p_version: "latest", p_program: program }), "invalid_argument");
});

test("an operator sets how screen change without input counts", async () => {
  try {
    const live = { mode: "live", seconds: 4, percent: 20 };
    assert.deepEqual(await rpc(operator, "admin_set_change", { p_mode: "live", p_seconds: 4, p_percent: 20 }), live);
    assert.deepEqual((await rpc(laptop, "screen_settings")).change, live);
    assert.deepEqual(await rpc(operator, "admin_set_change", { p_mode: "off" }), { ...live, mode: "off" });
    const refused = [{ p_mode: "loud" }, { p_mode: null }, { p_mode: "live", p_seconds: 2 }, { p_mode: "live", p_percent: 101 }];
    for (const args of refused) await fails(rpc(operator, "admin_set_change", args), "invalid_argument");
  } finally {
    await rpc(operator, "admin_set_change", { p_mode: "shadow", p_seconds: 10, p_percent: 10 });
  }
});

test("claim, agreement, zelk in, watching and cancel as the laptop sees them", async () => {
  const { link, phone, username } = await claimed();
  let reply = await report(link);
  assert.equal(reply.claimed, true);
  assert.equal(reply.username, username);
  assert.equal(reply.agreement.needed, true);
  assert.ok(Number.isInteger(reply.agreement.version) && reply.agreement.version >= 1);
  assert.match(reply.agreement.terms_url, /^https:\/\//);
  assert.match(reply.agreement.privacy_url, /^https:\/\//);
  assert.equal(reply.watching, false);
  const version = reply.agreement.version;

  const agree = (v: unknown, boxes = true) => rpc(laptop, "screen_link_agree",
    { p_id: link.id, p_secret: link.secret, p_version: v, p_adult: true, p_terms: boxes, p_screen: true });
  // Nothing is checked before the user agreed on the laptop: the phone is told to agree there first.
  const early = await fails(rpc(phone, "phone_zelk_in_start", { p_minutes: 30 }), "agreement_needed");
  assert.equal(early.body.details, "agree on the laptop first");
  await fails(agree(version + 1000), "documents_changed");
  await fails(agree(version, false), "invalid_argument");
  assert.deepEqual(await agree(version), { agreed: true, version });
  assert.equal((await report(link)).agreement.needed, false);

  await rpc(phone, "phone_link_watch", { p_link_id: link.id, p_on: true });
  assert.equal((await report(link)).watching, true);

  const started = await rpc(phone, "phone_zelk_in_start", { p_minutes: 30, p_study_sites: [" Wikipedia.org", "khanacademy.org"] });
  await fails(rpc(phone, "phone_zelk_in_start", { p_minutes: 5 }), "zelk_in_running");
  reply = await report(link, { p_zelk_in_id: started.id, p_distractions: 2, p_reasons: ["steam", "netflix"], p_snapshots: 4, p_fingerprint: "b".repeat(64) });
  assert.equal(reply.zelk_in.id, started.id);
  assert.deepEqual(reply.zelk_in.study_sites, ["wikipedia.org", "khanacademy.org"]);
  const endsIn = Date.parse(reply.zelk_in.ends_at) - Date.parse(reply.server_time);
  assert.ok(Math.abs(endsIn - 30 * 60_000) < 60_000, `ends in 30 minutes, not ${endsIn} ms`);

  const extended = await rpc(phone, "phone_zelk_in_extend", { p_minutes: 10 });
  assert.equal(Date.parse(extended.ends_at) - Date.parse(started.ends_at), 10 * 60_000);

  const status = await rpc(phone, "phone_link_status", { p_link_id: link.id });
  assert.equal(status.report.distractions, 2);
  assert.deepEqual(status.report.reasons, ["steam", "netflix"]);
  assert.equal(status.zelk_in.running, true);

  // New documents: the laptop is not told of the zelk in until its user agrees to them there.
  const bumped = await rpc(operator, "admin_documents_bump");
  reply = await report(link);
  assert.deepEqual([reply.agreement.needed, reply.agreement.version, reply.zelk_in], [true, bumped.version, undefined]);
  assert.equal((await rpc(phone, "phone_link_status", { p_link_id: link.id })).zelk_in.running, true, "the zelk in runs on");
  await agree(bumped.version);
  assert.equal((await report(link)).zelk_in.id, started.id);

  await fails(rpc(laptop, "screen_link_cancel_zelk_in", { p_id: link.id, p_secret: link.secret, p_zelk_in_id: "00000000-0000-4000-8000-000000000000" }), "zelk_in_not_found");
  const cancelled = await rpc(laptop, "screen_link_cancel_zelk_in", { p_id: link.id, p_secret: link.secret, p_zelk_in_id: started.id });
  assert.equal(cancelled.cancelled, true);
  assert.equal((await report(link)).zelk_in, undefined);
  await fails(rpc(phone, "phone_zelk_in_end"), "no_zelk_in");

  const other = await newLink();
  await fails(rpc(laptop, "screen_link_agree", { p_id: other.id, p_secret: other.secret, p_version: version, p_adult: true, p_terms: true, p_screen: true }), "not_claimed");
});

test("the laptop cancels only its account's running zelk in, and the phone sees it cancelled", async () => {
  const { link, phone } = await agreed();
  const cancel = (id: string) => rpc(laptop, "screen_link_cancel_zelk_in", { p_id: link.id, p_secret: link.secret, p_zelk_in_id: id });

  const finished = await rpc(phone, "phone_zelk_in_start", { p_minutes: 5 });
  await rpc(phone, "phone_zelk_in_end");
  await fails(cancel(finished.id), "zelk_in_not_running");

  const stranger = await agreed();
  const theirs = await rpc(stranger.phone, "phone_zelk_in_start", { p_minutes: 5 });
  await fails(cancel(theirs.id), "zelk_in_not_found");
  await fails(cancel("not a zelk in id"), "zelk_in_not_found");
  assert.equal((await report(stranger.link)).zelk_in.id, theirs.id, "another account's zelk in runs on");

  const running = await rpc(phone, "phone_zelk_in_start", { p_minutes: 5 });
  assert.equal(running.state, "running");
  assert.deepEqual(await cancel(running.id), { cancelled: true, zelk_in_id: running.id });
  // A retry after a lost reply answers the same.
  assert.deepEqual(await cancel(running.id), { cancelled: true, zelk_in_id: running.id });
  const status = await rpc(phone, "phone_link_status", { p_link_id: link.id });
  assert.equal(status.zelk_in.id, running.id);
  assert.equal(status.zelk_in.state, "cancelled");
  assert.equal(status.zelk_in.cancelled_by, "laptop");
  assert.equal(status.zelk_in.running, false);
  assert.equal((await report(link)).zelk_in, undefined);
});

test("disputes: a signed upload per open dispute, confirmed by screen_link_dispute_sent", async () => {
  const { link, phone } = await agreed();
  const zelkIn = await rpc(phone, "phone_zelk_in_start", { p_minutes: 20 });
  await report(link, { p_zelk_in_id: zelkIn.id, p_snapshots: 2, p_fingerprint: "c".repeat(64) });
  const from = new Date(Date.now() - 30_000).toISOString();
  const to = new Date().toISOString();
  const dispute = await rpc(phone, "phone_dispute_create", { p_link_id: link.id, p_from: from, p_to: to });
  assert.equal(dispute.zelk_in_id, zelkIn.id);

  const reply = await report(link, { p_zelk_in_id: zelkIn.id, p_snapshots: 2, p_fingerprint: "c".repeat(64) });
  assert.equal(reply.dispute_uploads.length, 1);
  const upload = reply.dispute_uploads[0];
  assert.equal(upload.dispute_id, dispute.dispute_id);
  assert.equal(upload.zelk_in_id, zelkIn.id);
  assert.equal(upload.fingerprint, "c".repeat(64));
  assert.deepEqual(upload.windows.map((w: any) => [Date.parse(w.from), Date.parse(w.to)]), [[Date.parse(from), Date.parse(to)]]);
  const claims = JSON.parse(Buffer.from(upload.token.split(".")[1], "base64url").toString("utf8"));
  assert.equal(claims.url, `dispute-videos/${upload.path}`);
  assert.ok(claims.exp > Date.now() / 1000);

  const bundle = Buffer.concat([Buffer.from("ZISNAP1\n{\"zelkInId\":\"x\"}\n"), randomBytes(64)]);
  const put = await laptop.storage.from("dispute-videos").uploadToSignedUrl(upload.path, upload.token, bundle,
    { contentType: "application/octet-stream", upsert: true });
  assert.equal(put.error, null);

  await fails(rpc(laptop, "screen_link_dispute_sent", { p_id: link.id, p_secret: link.secret, p_dispute: "00000000-0000-4000-8000-000000000000" }), "dispute_not_found");
  assert.equal((await rpc(laptop, "screen_link_dispute_sent", { p_id: link.id, p_secret: link.secret, p_dispute: upload.dispute_id })).sent, true);
  assert.deepEqual((await report(link)).dispute_uploads, []);
  const seen = await rpc(phone, "phone_dispute", { p_dispute_id: upload.dispute_id });
  assert.equal(seen.sent, true);
});

test("the publishable key reads no table and calls no phone or operator procedure", async () => {
  const tables = ["accounts", "links", "zelk_ins", "agreement_documents", "account_agreements", "screen_settings",
    "program_versions", "link_status", "disputes", "claim_failures"];
  for (const table of tables) {
    const { data, error } = await laptop.from(table).select("*").limit(1);
    assert.ok(error, `${table} is not readable`);
    assert.ok(data === null || (Array.isArray(data) && (data as unknown[]).length === 0), `${table} gives no rows`);
    const insert = await laptop.from(table).insert({});
    assert.ok(insert.error, `${table} is not writable`);
  }
  const anonymousCalls: [string, Record<string, unknown>][] = [
    ["phone_claim", { p_code: "ABCDEF", p_username: "x" }],
    ["phone_zelk_in_start", { p_minutes: 5, p_study_sites: [] }],
    ["phone_link_status", { p_link_id: "00000000-0000-4000-8000-000000000000" }],
    ["admin_live_codes", {}],
    ["admin_documents_bump", {}],
    ["admin_set_min_version", { p_version: "99.0", p_program: "app" }],
    ["admin_set_change", { p_mode: "live" }],
  ];
  for (const [name, args] of anonymousCalls) {
    const { data, error } = await laptop.rpc(name, args);
    assert.ok(error, `${name} is refused to the publishable key`);
    assert.equal(data, null);
    assert.match(error.message, /permission denied|not_signed_in/);
  }
  const phone = await phoneAccount();
  const { error } = await phone.rpc("admin_live_codes");
  assert.ok(error, "a signed-in phone is no operator");
  const helper = await laptop.rpc("same_bytes", {});
  assert.ok(helper.error, "helpers are not reachable");
});

test("over the whole catalogue: anon executes the eight laptop procedures, authenticated the phone ones, neither reaches a table", async () => {
  const reach = await rpc(operator, "admin_api_reach");
  assert.deepEqual(reach.anon.functions, [
    "public.screen_link_agree", "public.screen_link_cancel_zelk_in", "public.screen_link_check", "public.screen_link_create",
    "public.screen_link_dispute_sent", "public.screen_link_end", "public.screen_link_report", "public.screen_settings",
  ]);
  assert.deepEqual(reach.authenticated.functions, [
    "public.dispute_object_owned", "public.phone_claim", "public.phone_claim_scanned", "public.phone_dispute", "public.phone_dispute_create",
    "public.phone_link_status", "public.phone_link_watch", "public.phone_zelk_in_end", "public.phone_zelk_in_extend",
    "public.phone_zelk_in_start",
  ]);
  assert.deepEqual(reach.anon.tables, []);
  assert.deepEqual(reach.authenticated.tables, []);
  const { error } = await laptop.rpc("admin_api_reach");
  assert.ok(error, "the publishable key cannot ask");
});

test("a report changes the numbers of the account's running zelk in only", async () => {
  const { link, phone } = await agreed();
  const started = await rpc(phone, "phone_zelk_in_start", { p_minutes: 30 });
  await report(link, { p_zelk_in_id: started.id, p_distractions: 1, p_reasons: ["steam"], p_snapshots: 2, p_fingerprint: "d".repeat(64) });
  // Another account's zelk in, running or not, stays as it was.
  const other = await agreed();
  const theirs = await rpc(other.phone, "phone_zelk_in_start", { p_minutes: 30 });
  await report(link, { p_zelk_in_id: theirs.id, p_distractions: 9, p_reasons: ["x"], p_snapshots: 9, p_fingerprint: "e".repeat(64) });
  const theirStatus = await rpc(other.phone, "phone_link_status", { p_link_id: other.link.id });
  assert.equal(theirStatus.zelk_in.distractions, 0);
  assert.equal(theirStatus.zelk_in.fingerprint, null);
  const mine = await rpc(phone, "phone_link_status", { p_link_id: link.id });
  assert.equal(mine.report.zelk_in_id, null, "the status names no zelk in the report may not change");
  assert.equal(mine.zelk_in.distractions, 1);
  // Just ended: the page still reports its final numbers for a minute.
  await rpc(phone, "phone_zelk_in_end");
  await report(link, { p_zelk_in_id: started.id, p_distractions: 3, p_reasons: ["steam", "netflix", "steam"], p_snapshots: 5, p_fingerprint: "f".repeat(64) });
  const ended = await rpc(phone, "phone_link_status", { p_link_id: link.id });
  assert.equal(ended.zelk_in.distractions, 3);
  assert.equal(ended.zelk_in.fingerprint, "f".repeat(64));
});

test("a report more than 90 s after its zelk in ended leaves that zelk in's numbers alone", async (t) => {
  if (noSql) return t.skip(noSql);
  const { link, phone } = await agreed();
  const cases = [
    { endedAgo: 80, distractions: 4, changes: true },
    { endedAgo: 91, distractions: 6, changes: false },
    { endedAgo: 3600, distractions: 8, changes: false },
  ];
  let expected = 0;
  for (const c of cases) {
    const zelkIn = await rpc(phone, "phone_zelk_in_start", { p_minutes: 30 });
    await report(link, { p_zelk_in_id: zelkIn.id, p_distractions: 1, p_snapshots: 1, p_fingerprint: "a".repeat(64) });
    await rpc(phone, "phone_zelk_in_end");
    serviceSql(`update public.zelk_ins set started_at = now() - interval '2 hours',
                       ended_at = now() - make_interval(secs => :'ago') where id = :'id';`, { id: zelkIn.id, ago: c.endedAgo });
    await report(link, { p_zelk_in_id: zelkIn.id, p_distractions: c.distractions, p_snapshots: 9, p_fingerprint: "b".repeat(64) });
    expected = c.changes ? c.distractions : 1;
    const status = await rpc(phone, "phone_link_status", { p_link_id: link.id });
    assert.equal(status.zelk_in.id, zelkIn.id);
    assert.equal(status.zelk_in.distractions, expected, `ended ${c.endedAgo} s before the report`);
    assert.equal(status.zelk_in.fingerprint, (c.changes ? "b" : "a").repeat(64), `ended ${c.endedAgo} s before the report`);
    assert.equal(status.report.zelk_in_id, c.changes ? zelkIn.id : null);
  }
});

test("zelkin-phone: claim, zelk in, status, watch, nudge and documents", async () => {
  const session = join(work, "phone-session.json");
  const link = await newLink();
  const codes = await phoneJson(session, "codes");
  assert.ok(codes.some((c: any) => c.code === link.code), "codes lists the new code");

  const wrong = await phoneRun(session, "claim", "ZZZ ZZZZZ", "--user", "nobody");
  assert.equal(wrong.code, 1);
  assert.match(wrong.stderr, /link_not_found/);

  const username = `phone${randomBytes(3).toString("hex")}`;
  const typed = `${link.code.slice(0, 3).toLowerCase()} ${link.code.slice(3)}`; // as the page shows it
  const claim = await phoneJson(session, "claim", typed, "--user", username);
  assert.equal(claim.link_id, link.id);
  assert.equal(statSync(session).mode & 0o777, 0o600, "the session file is private");

  const early = await phoneRun(session, "start", "25");
  assert.equal(early.code, 1);
  assert.match(early.stderr, /^zelkin-phone: agreement_needed \(agree on the laptop first\)$/m);
  await agreeOnLaptop(link);
  const started = await phoneJson(session, "start", "25", "--study", "wikipedia.org,khanacademy.org");
  let reply = await report(link, { p_state: "warning", p_reason: "netflix", p_zelk_in_id: started.id });
  assert.equal(reply.username, username);
  assert.equal(reply.zelk_in.id, started.id);
  assert.deepEqual(reply.zelk_in.study_sites, ["wikipedia.org", "khanacademy.org"]);

  const status = await phoneJson(session, "status");
  assert.equal(status.link_id, link.id);
  assert.equal(status.report.state, "warning");
  assert.equal(status.report.reason, "netflix");
  assert.equal(status.zelk_in.id, started.id);

  assert.equal((await phoneJson(session, "watch", "on")).watching, true);
  assert.equal((await report(link)).watching, true);

  const listener = spawn(PHONE, ["listen", "--seconds", "15"], { env: { ...process.env, ZELKIN_PHONE_SESSION: session } });
  const lines: any[] = [];
  let pending = "";
  let wake: (() => void) | undefined;
  listener.stdout.on("data", (chunk) => {
    pending += chunk;
    const parts = pending.split("\n");
    pending = parts.pop() ?? "";
    for (const part of parts) if (part.trim()) lines.push(JSON.parse(part));
    wake?.();
  });
  const closed = new Promise<void>((resolve) => listener.on("close", () => resolve()));
  const until = async (what: string, ok: () => boolean) => {
    const end = Date.now() + 10_000;
    while (!ok()) {
      assert.ok(Date.now() < end, `the listener never showed ${what}: ${JSON.stringify(lines)}`);
      await new Promise<void>((resolve) => { wake = resolve; setTimeout(resolve, 200); });
    }
  };
  try {
    await until("its subscription", () => lines.some((l) => l.event === "subscribed"));
    const nudge = await phoneJson(session, "nudge", "--warning");
    assert.deepEqual(nudge.payload, { warning: true });
    await until("the nudge", () => lines.some((l) => l.event === "nudge"));
    assert.deepEqual(lines.filter((l) => l.event === "nudge"), [{ event: "nudge", payload: { warning: true } }]);
  } finally {
    listener.kill("SIGTERM");
    await closed;
  }

  const dispute = await phoneJson(session, "dispute", "now-20s", "now");
  assert.equal(dispute.zelk_in_id, started.id);
  const upload = (await report(link, { p_zelk_in_id: started.id })).dispute_uploads[0];
  assert.equal(upload.dispute_id, dispute.dispute_id);
  const bundle = Buffer.concat([Buffer.from("ZISNAP1\n{}\n"), randomBytes(200)]);
  const put = await laptop.storage.from("dispute-videos").uploadToSignedUrl(upload.path, upload.token, bundle,
    { contentType: "application/octet-stream", upsert: true });
  assert.equal(put.error, null);
  await rpc(laptop, "screen_link_dispute_sent", { p_id: link.id, p_secret: link.secret, p_dispute: upload.dispute_id });
  const file = join(work, "bundle.zisnap");
  const fetched = await phoneJson(session, "bundle", dispute.dispute_id, file);
  assert.equal(fetched.bytes, bundle.length);
  assert.deepEqual(readFileSync(file), bundle);

  const ended = await phoneJson(session, "end");
  assert.equal(ended.id, started.id);
  assert.equal((await report(link)).zelk_in, undefined);

  const before = (await report(link)).agreement.version;
  const bumped = await phoneJson(session, "documents", "bump");
  assert.equal(bumped.version, before + 1);
  reply = await report(link);
  assert.equal(reply.agreement.version, before + 1);
  assert.equal(reply.agreement.needed, true);

  const usage = await phoneRun(session, "watch", "sideways");
  assert.equal(usage.code, 2);
});
