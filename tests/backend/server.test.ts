// The local backend's surfaces as supabase-js sees them: remote procedures
// and their error shape, accounts, realtime broadcast between clients,
// signed storage uploads and the error-report sink. Needs a running backend
// (SUPABASE_URL, SUPABASE_PUBLISHABLE_KEY, SUPABASE_SERVICE_KEY from
// `zelkin-backend env`) with the migrations applied.

import test from "node:test";
import assert from "node:assert/strict";
import { randomBytes, randomUUID } from "node:crypto";
import { spawn } from "node:child_process";
import { chmodSync, cpSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import WebSocket from "ws";
import { createClient, type RealtimeChannel, type SupabaseClient } from "@supabase/supabase-js";
import { binDir, repoRoot, waitFor } from "../harness/desktop";

const URL_ = process.env.SUPABASE_URL ?? "";
const PUBLISHABLE = process.env.SUPABASE_PUBLISHABLE_KEY ?? "";
const SERVICE = process.env.SUPABASE_SERVICE_KEY ?? "";
const ORIGIN = "zelkin-app://localhost";

if (!URL_ || !PUBLISHABLE || !SERVICE) {
  throw new Error("SUPABASE_URL, SUPABASE_PUBLISHABLE_KEY and SUPABASE_SERVICE_KEY must name a running backend (zelkin-backend env)");
}

const clients: SupabaseClient[] = [];

function client(key = PUBLISHABLE, vsn?: "1.0.0" | "2.0.0"): SupabaseClient {
  const c = createClient(URL_, key, {
    auth: { persistSession: false, autoRefreshToken: false, detectSessionInUrl: false },
    realtime: { transport: WebSocket as any, ...(vsn ? { vsn } : {}) },
  });
  clients.push(c);
  return c;
}

test.after(async () => {
  for (const c of clients) await c.removeAllChannels();
});

function raw(path: string, init: RequestInit & { headers?: Record<string, string> } = {}) {
  return fetch(URL_ + path, {
    ...init,
    headers: { apikey: PUBLISHABLE, Authorization: `Bearer ${PUBLISHABLE}`, "Content-Type": "application/json", ...(init.headers ?? {}) },
  });
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

test("procedures: a call returns the function's JSON; failures keep PostgREST's shape and status", async () => {
  const laptop = client();
  const settings = await laptop.rpc("screen_settings");
  assert.equal(settings.error, null);
  assert.ok(Array.isArray(settings.data.blocklist));

  const link = await laptop.rpc("screen_link_create", { p_device: "Test laptop", p_program: "app", p_version: "0.1.1" });
  assert.equal(link.error, null);
  assert.equal(typeof link.data.id, "string");
  assert.equal(typeof link.data.secret, "string");

  // A raised exception: 400 with the code word as message.
  const wrong = await laptop.rpc("screen_link_check", { p_id: randomUUID(), p_secret: "nope", p_answer: null });
  assert.equal(wrong.status, 400);
  assert.equal(wrong.error?.message, "link_not_found");
  assert.equal(wrong.error?.code, "P0001");
  assert.ok("details" in wrong.error! && "hint" in wrong.error!);

  // An unknown function or argument set: 404 PGRST202 naming the sorted keys.
  const missing = await laptop.rpc("screen_link_create", { p_zebra: 1, p_device: "x" });
  assert.equal(missing.status, 404);
  assert.equal(missing.error?.code, "PGRST202");
  assert.equal(missing.error?.message, "Could not find the function public.screen_link_create(p_device, p_zebra) in the schema cache");
  const nothing = await laptop.rpc("no_such_function_here");
  assert.equal(nothing.error?.message, "Could not find the function public.no_such_function_here without parameters in the schema cache");

  // A name that is not an identifier is only ever looked up, never run.
  const odd = await laptop.rpc("screen_settings\"; select 1; --", {});
  assert.equal(odd.status, 404);
  assert.equal(odd.error?.code, "PGRST202");
});

test("procedures: keys, roles, CORS and limits at the HTTP level", async () => {
  const none = await fetch(`${URL_}/rest/v1/rpc/screen_settings`, { method: "POST", body: "{}", headers: { "Content-Type": "application/json" } });
  assert.equal(none.status, 401);
  const badKey = await raw("/rest/v1/rpc/screen_settings", { method: "POST", body: "{}", headers: { apikey: "sb_publishable_wrong", Authorization: "Bearer sb_publishable_wrong" } });
  assert.equal(badKey.status, 401);
  const forged = await raw("/rest/v1/rpc/screen_settings", {
    method: "POST", body: "{}",
    headers: { Authorization: "Bearer eyJhbGciOiJIUzI1NiJ9.eyJyb2xlIjoic2VydmljZV9yb2xlIn0.c2lnbmF0dXJl" },
  });
  assert.equal(forged.status, 401);
  assert.equal((await forged.json()).code, "PGRST301");

  const badJson = await raw("/rest/v1/rpc/screen_settings", { method: "POST", body: "{not json" });
  assert.equal(badJson.status, 400);
  assert.equal((await badJson.json()).code, "PGRST102");

  const preflight = await fetch(`${URL_}/rest/v1/rpc/screen_link_report`, {
    method: "OPTIONS",
    headers: { Origin: ORIGIN, "Access-Control-Request-Method": "POST", "Access-Control-Request-Headers": "apikey, authorization, content-type, x-client-info" },
  });
  assert.ok(preflight.status === 204 || preflight.status === 200);
  assert.equal(preflight.headers.get("access-control-allow-origin"), "*");
  assert.match(preflight.headers.get("access-control-allow-headers") ?? "", /apikey/);
  assert.match(preflight.headers.get("access-control-allow-methods") ?? "", /POST/);
  // As the hosted gateway: no Max-Age, so the page's preflights show in local figures as they happen there.
  assert.equal(preflight.headers.get("access-control-max-age"), null);
  const answered = await raw("/rest/v1/rpc/screen_settings", { method: "POST", body: "{}", headers: { Origin: ORIGIN } });
  assert.equal(answered.headers.get("access-control-allow-origin"), "*");

  // Refused on its headers: the answer comes before (and without) the body.
  const huge = await exchange(`POST /rest/v1/rpc/screen_settings HTTP/1.1\r\nHost: x\r\napikey: ${PUBLISHABLE}\r\nContent-Type: application/json\r\nContent-Length: ${2 << 20}\r\n\r\n`, "", { stopAfterHead: true });
  assert.match(huge, /^HTTP\/1\.1 413/);
  assert.match(huge, /PGRST413/);
});

test("accounts: sign-up, duplicate, wrong and right password, and the token reaching auth.uid()", async () => {
  const email = `server-${randomBytes(6).toString("hex")}@zelkin.test`;
  const password = randomBytes(12).toString("base64url");
  const phone = client();
  const up = await phone.auth.signUp({ email, password });
  assert.equal(up.error, null);
  assert.ok(up.data.session?.access_token);
  assert.equal(up.data.user?.email, email);

  const again = await client().auth.signUp({ email, password });
  assert.ok(again.error);
  assert.equal(again.error?.code, "user_already_exists");

  const weak = await client().auth.signUp({ email: `w-${email}`, password: "123" });
  assert.equal(weak.error?.code, "weak_password");

  const bad = await client().auth.signInWithPassword({ email, password: password + "x" });
  assert.equal(bad.error?.code, "invalid_credentials");
  const nobody = await client().auth.signInWithPassword({ email: `nobody-${email}`, password });
  assert.equal(nobody.error?.code, "invalid_credentials");

  const other = client();
  const inn = await other.auth.signInWithPassword({ email, password });
  assert.equal(inn.error, null);
  assert.equal(inn.data.user?.id, up.data.user?.id);
  const me = await other.auth.getUser();
  assert.equal(me.data.user?.email, email);

  // The account token is a role of its own: a phone procedure sees the caller through auth.uid().
  const link = await client().rpc("screen_link_create", { p_device: "Test laptop", p_program: "app", p_version: "0.1.1" });
  const claim = await other.rpc("phone_claim", { p_code: link.data.code, p_username: `u${randomBytes(4).toString("hex")}` });
  assert.equal(claim.error, null);
  assert.equal(claim.data.claimed, true);
});

test("accounts: signing out ends sessions: their refresh tokens and the auth service refuse them; other scopes spare the rest", async () => {
  const email = `signout-${randomBytes(6).toString("hex")}@zelkin.test`;
  const password = randomBytes(12).toString("base64url");
  assert.equal((await client().auth.signUp({ email, password })).error, null);
  const signIn = async () => {
    const c = client();
    const { data, error } = await c.auth.signInWithPassword({ email, password });
    assert.equal(error, null);
    return { c, access: data.session!.access_token, refresh: data.session!.refresh_token };
  };
  const refresh = async (token: string) => {
    const reply = await raw("/auth/v1/token?grant_type=refresh_token", { method: "POST", body: JSON.stringify({ refresh_token: token }) });
    const body = await reply.json();
    return { status: reply.status, body };
  };
  const userStatus = async (access: string) => (await raw("/auth/v1/user", { headers: { Authorization: `Bearer ${access}` } })).status;

  // A refresh keeps the session and spends its token.
  const a = await signIn();
  const next = await refresh(a.refresh);
  assert.equal(next.status, 200);
  const claims = (t: string) => JSON.parse(Buffer.from(t.split(".")[1], "base64url").toString());
  assert.equal(claims(next.body.access_token).session_id, claims(a.access).session_id, "a refresh keeps the session");
  assert.equal((await refresh(a.refresh)).body.error_code, "refresh_token_not_found", "a refresh token serves once");

  const b = await signIn();
  const c = await signIn();
  assert.equal((await c.c.auth.signOut({ scope: "local" })).error, null);
  assert.equal((await refresh(c.refresh)).body.error_code, "refresh_token_not_found", "local: its own session ends");
  assert.equal(await userStatus(c.access), 403, "local: the ended session's access token is refused by the auth service");
  assert.equal(await userStatus(b.access), 200, "local: other sessions go on");

  assert.equal((await b.c.auth.signOut({ scope: "others" })).error, null);
  assert.equal(await userStatus(next.body.access_token), 403, "others: the other sessions end");
  assert.equal(await userStatus(b.access), 200, "others: its own goes on");

  assert.equal((await b.c.auth.signOut()).error, null);
  assert.equal((await refresh(b.refresh)).body.error_code, "refresh_token_not_found", "global: every session ends");
  const ended = await raw("/auth/v1/user", { headers: { Authorization: `Bearer ${b.access}` } });
  assert.equal(ended.status, 403);
  assert.equal((await ended.json()).error_code, "session_not_found");
  assert.equal((await raw("/auth/v1/logout", { method: "POST" })).status, 401, "signing out needs an account's token");
});

function subscribed(channel: RealtimeChannel): Promise<void> {
  return new Promise((resolve, reject) => {
    channel.subscribe((status, err) => {
      if (status === "SUBSCRIBED") resolve();
      else if (status === "CHANNEL_ERROR" || status === "TIMED_OUT") reject(err ?? new Error(status));
    });
  });
}

function listen(channel: RealtimeChannel): any[] {
  const got: any[] = [];
  channel.on("broadcast", { event: "nudge" }, (message) => got.push(message.payload));
  return got;
}

async function until(check: () => boolean, ms = 3000) {
  const end = Date.now() + ms;
  while (!check() && Date.now() < end) await sleep(20);
}

test("realtime: two clients on one topic with self off; the sender does not get its own", async () => {
  const topic = `screen-link:${randomUUID()}`;
  const a = client().channel(topic, { config: { broadcast: { self: false } } });
  const b = client().channel(topic, { config: { broadcast: { self: false } } });
  const gotA = listen(a);
  const gotB = listen(b);
  await Promise.all([subscribed(a), subscribed(b)]);

  assert.equal(await a.send({ type: "broadcast", event: "nudge", payload: { warning: "netflix" } }), "ok");
  await until(() => gotB.length > 0);
  assert.deepEqual(gotB, [{ warning: "netflix" }]);
  await b.send({ type: "broadcast", event: "nudge", payload: {} });
  await until(() => gotA.length > 0);
  await sleep(200);
  assert.deepEqual(gotA, [{}]);
  assert.deepEqual(gotB, [{ warning: "netflix" }], "nobody hears themselves");

  // Leaving stops delivery.
  await b.unsubscribe();
  await a.send({ type: "broadcast", event: "nudge", payload: { after: true } });
  await sleep(300);
  assert.equal(gotB.length, 1);
});

test("realtime: 1.0.0 and 2.0.0 clients talk, self delivery when asked, HTTP fallback reaches members", async () => {
  const topic = `screen-link:${randomUUID()}`;
  const old = client(PUBLISHABLE, "1.0.0").channel(topic, { config: { broadcast: { self: true } } });
  const current = client(PUBLISHABLE, "2.0.0").channel(topic, { config: { broadcast: { self: false, ack: true } } });
  const gotOld = listen(old);
  const gotCurrent = listen(current);
  await Promise.all([subscribed(old), subscribed(current)]);

  assert.equal(await current.send({ type: "broadcast", event: "nudge", payload: { n: 1 } }), "ok"); // acknowledged
  await old.send({ type: "broadcast", event: "nudge", payload: { n: 2 } });
  await until(() => gotOld.length >= 2 && gotCurrent.length >= 1);
  assert.deepEqual(gotOld.sort((x, y) => x.n - y.n), [{ n: 1 }, { n: 2 }], "self: true hears itself");
  assert.deepEqual(gotCurrent, [{ n: 2 }]);

  // A channel that is not joined falls back to the HTTP broadcast endpoint.
  const outsider = client().channel(topic);
  assert.equal(await outsider.send({ type: "broadcast", event: "nudge", payload: { http: true } }), "ok");
  await until(() => gotCurrent.length >= 2);
  assert.deepEqual(gotCurrent[1], { http: true });
  const direct = await outsider.httpSend("nudge", { direct: true });
  assert.equal(direct.success, true);
  await until(() => gotCurrent.length >= 3);
  assert.deepEqual(gotCurrent[2], { direct: true });

  // A large HTTP broadcast reaches members of both versions whole and in the order sent.
  const big = { text: "é—".repeat(100_000), list: [1, [2, { three: null }]] };
  const sent = await raw("/realtime/v1/api/broadcast", { method: "POST", body: JSON.stringify({ messages: [
    { topic, event: "nudge", payload: { ...big, n: 3 } }, { topic, event: "nudge", payload: { n: 4 } }] }) });
  assert.equal(sent.status, 202);
  await until(() => gotOld.length >= 6 && gotCurrent.length >= 5);
  for (const got of [gotOld, gotCurrent]) assert.deepEqual(got.slice(-2), [{ ...big, n: 3 }, { n: 4 }]);
  // Raw bytes reach 2.0.0 members as they were sent; a 1.0.0 member, which cannot take them, gets only what follows.
  const bytes = randomBytes(300_000);
  const path = `/realtime/v1/api/broadcast/${encodeURIComponent(topic)}/events/nudge`;
  assert.equal((await raw(path, { method: "POST", body: bytes, headers: { "Content-Type": "application/octet-stream" } })).status, 202);
  assert.equal((await raw(path, { method: "POST", body: JSON.stringify({ n: 5 }) })).status, 202);
  await until(() => gotOld.length >= 7 && gotCurrent.length >= 7);
  assert.deepEqual(gotOld.slice(6), [{ n: 5 }]);
  assert.ok(Buffer.from(gotCurrent[5] as unknown as Uint8Array).equals(bytes), "the raw bytes arrive unchanged");
  assert.deepEqual(gotCurrent.slice(6), [{ n: 5 }]);

  // A private channel needs policies this backend does not have: refused, not silently public.
  const closed = client().channel(`screen-link:${randomUUID()}`, { config: { private: true } });
  await assert.rejects(subscribed(closed));
});

test("realtime: a socket without a project key is refused", async () => {
  const ws = new WebSocket(`${URL_.replace(/^http/, "ws")}/realtime/v1/websocket?vsn=2.0.0&apikey=wrong`);
  const outcome = await new Promise<string>((resolve) => {
    ws.on("open", () => resolve("open"));
    ws.on("unexpected-response", (_req, res) => resolve(String(res.statusCode)));
    ws.on("error", () => resolve("error"));
  });
  ws.terminate();
  assert.equal(outcome, "401");
});

// A Phoenix 1.0.0 socket driven by hand.
async function phoenixSocket() {
  const ws = new WebSocket(`${URL_.replace(/^http/, "ws")}/realtime/v1/websocket?vsn=1.0.0&apikey=${PUBLISHABLE}`);
  const replies = new Map<string, (payload: any) => void>();
  let received = 0;
  ws.on("message", (data) => {
    received++;
    const m = JSON.parse(data.toString());
    if (m.event === "phx_reply") replies.get(m.ref)?.(m.payload);
  });
  const closed = new Promise<void>((resolve) => ws.once("close", () => resolve()));
  ws.on("error", () => {});
  await new Promise((resolve, reject) => { ws.once("open", resolve); ws.once("error", reject); });
  let ref = 0;
  return {
    ws, closed, received: () => received,
    join(topic: string): Promise<any> {
      const r = String(++ref);
      const answer = new Promise((resolve) => replies.set(r, resolve));
      ws.send(JSON.stringify({ topic, event: "phx_join", payload: { config: { broadcast: { self: false } } }, ref: r, join_ref: r }));
      return answer;
    },
  };
}

test("realtime: one socket's limits: a message across frames, its topics, and a client that does not read", async () => {
  const id = randomBytes(4).toString("hex");
  const isClosed = (p: Promise<void>) => Promise.race([p.then(() => true), sleep(0).then(() => false)]);

  const joiner = await phoenixSocket();
  for (let i = 0; i < 100; ++i) assert.equal((await joiner.join(`realtime:many-${id}-${i}`)).status, "ok");
  const past = await joiner.join(`realtime:many-${id}-100`);
  assert.equal(past.status, "error", "a socket joins at most 100 topics");
  assert.equal(past.response.reason, "Too many channels");
  assert.equal((await joiner.join(`realtime:${"x".repeat(300)}`)).response.reason, "Topic name too long");
  joiner.ws.close();

  // A text message begun and continued in frames of 64 KiB, never finished.
  const fragments = await phoenixSocket();
  const chunk = "a".repeat(64 * 1024);
  for (let i = 0; i < 64 && !(await isClosed(fragments.closed)); ++i) {
    await new Promise<void>((resolve) => fragments.ws.send(chunk, { fin: false }, () => resolve()));
    await sleep(5);
  }
  await waitFor("the socket of an endless message to close", () => isClosed(fragments.closed), 5_000, 50);

  // A member that reads nothing while 1 MB broadcasts keep coming is closed, not queued for.
  const slow = await phoenixSocket();
  const topic = `slow-${id}`;
  assert.equal((await slow.join(`realtime:${topic}`)).status, "ok");
  (slow.ws as any)._socket.pause();
  const big = JSON.stringify({ fill: "b".repeat(900 * 1024) });
  for (let i = 0; i < 30; ++i) {
    const sent = await raw(`/realtime/v1/api/broadcast/${topic}/events/fill`, { method: "POST", body: big });
    assert.equal(sent.status, 202);
  }
  (slow.ws as any)._socket.resume();
  await waitFor("the socket of a member that read nothing to close", () => isClosed(slow.closed), 10_000, 50);
  assert.ok(slow.received() < 30, `closed before everything was sent (${slow.received()} of 30)`);

  const alive = await raw("/rest/v1/rpc/screen_settings", { method: "POST", body: "{}" });
  assert.equal(alive.status, 200);
});

async function disputeUpload(): Promise<{ path: string; token: string; dispute_id: string; phone: SupabaseClient;
                                       next: () => Promise<any>; confirm: () => Promise<unknown> }> {
  const laptop = client();
  const link = (await laptop.rpc("screen_link_create", { p_device: "Test laptop", p_program: "app", p_version: "0.1.1" })).data;
  const phone = client();
  const up = await phone.auth.signUp({ email: `store-${randomBytes(6).toString("hex")}@zelkin.test`, password: randomBytes(12).toString("base64url") });
  assert.equal(up.error, null);
  assert.equal((await phone.rpc("phone_claim", { p_code: link.code, p_username: `u${randomBytes(4).toString("hex")}` })).error, null);
  // The user agrees on the laptop before any zelk in.
  const { agreement } = (await laptop.rpc("screen_link_report", { p_id: link.id, p_secret: link.secret, p_state: "ok" })).data;
  assert.equal((await laptop.rpc("screen_link_agree", { p_id: link.id, p_secret: link.secret, p_version: agreement.version,
                                                         p_adult: true, p_terms: true, p_screen: true })).error, null);
  const zelkIn = (await phone.rpc("phone_zelk_in_start", { p_minutes: 20 })).data;
  const report = (extra = {}) => laptop.rpc("screen_link_report", {
    p_id: link.id, p_secret: link.secret, p_state: "ok", p_reason: null, p_screens: 1, p_zelk_in_id: zelkIn.id,
    p_distractions: 0, p_reasons: [], p_snapshots: 1, p_fingerprint: "d".repeat(64), p_changed_ago: 3, p_typing_ago: null,
    p_keys: true, p_open: [], p_shadow: null, ...extra,
  });
  assert.equal((await report()).error, null);
  const dispute = await phone.rpc("phone_dispute_create", { p_link_id: link.id, p_from: new Date(Date.now() - 20_000).toISOString(), p_to: new Date().toISOString() });
  assert.equal(dispute.error, null);
  const reply = await report();
  assert.equal(reply.error, null);
  assert.equal(reply.data.dispute_uploads.length, 1);
  const next = async () => (await report()).data.dispute_uploads[0];
  const confirm = () => laptop.rpc("screen_link_dispute_sent", { p_id: link.id, p_secret: link.secret, p_dispute: reply.data.dispute_uploads[0].dispute_id });
  return { ...reply.data.dispute_uploads[0], phone, next, confirm };
}

test("storage: an upload token serves one upload of its object, until the dispute is confirmed; reads follow the policies", async () => {
  const upload = await disputeUpload();
  const laptop = client();
  const bucket = laptop.storage.from("dispute-videos");
  const first = Buffer.concat([Buffer.from("ZISNAP1\n"), randomBytes(256)]);
  const second = Buffer.concat([Buffer.from("ZISNAP1\n"), randomBytes(300)]);
  const third = Buffer.concat([Buffer.from("ZISNAP1\n"), randomBytes(310)]);

  const noToken = await raw(`/storage/v1/object/upload/sign/dispute-videos/${upload.path}`, { method: "PUT", body: first, headers: { "Content-Type": "application/octet-stream" } });
  assert.equal(noToken.status, 400);

  const [head, , signature] = upload.token.split(".");
  const tampered = `${head}.${Buffer.from(JSON.stringify({ url: `dispute-videos/${upload.path}`, exp: 9999999999 })).toString("base64url")}.${signature}`;
  const wrongToken = await bucket.uploadToSignedUrl(upload.path, tampered, first, { contentType: "application/octet-stream" });
  assert.ok(wrongToken.error, "a token with a changed payload is refused");

  const otherPath = await bucket.uploadToSignedUrl(`${upload.path}-other`, upload.token, first, { contentType: "application/octet-stream" });
  assert.ok(otherPath.error, "a token for another object is refused");

  const escape = await raw(`/storage/v1/object/upload/sign/dispute-videos/..%2F..%2Fsecrets.json?token=${upload.token}`, { method: "PUT", body: "x" });
  assert.equal(escape.status, 400);

  // The token is no key for anything else: not for the API, not for a signed download.
  const asKey = await raw("/rest/v1/rpc/screen_settings", { method: "POST", body: "{}", headers: { apikey: upload.token, Authorization: `Bearer ${upload.token}` } });
  assert.equal(asKey.status, 401);
  const asBearer = await raw("/rest/v1/rpc/screen_settings", { method: "POST", body: "{}", headers: { Authorization: `Bearer ${upload.token}` } });
  assert.equal(asBearer.status, 401);
  const asDownload = await raw(`/storage/v1/object/sign/dispute-videos/${upload.path}?token=${upload.token}`);
  assert.equal(asDownload.status, 400);

  // Until it is used, every reply carries the same token.
  assert.equal((await upload.next()).token, upload.token);
  // As the page sends it: a Blob as a multipart form, with x-upsert.
  const put = await bucket.uploadToSignedUrl(upload.path, upload.token, new Blob([first]), { upsert: true });
  assert.equal(put.error, null);
  assert.equal(put.data?.fullPath, `dispute-videos/${upload.path}`);
  const again = await bucket.uploadToSignedUrl(upload.path, upload.token, new Blob([second]), { upsert: true });
  assert.ok(again.error, "a token serves one upload");

  // The next reply brings a new token, which replaces the object (raw bytes this time).
  const renewed = await upload.next();
  assert.notEqual(renewed.token, upload.token);
  const replaced = await bucket.uploadToSignedUrl(upload.path, renewed.token, second, { contentType: "application/octet-stream", upsert: true });
  assert.equal(replaced.error, null);

  // Confirmation ends the grant a laptop still holds.
  const held = await upload.next();
  assert.equal((await upload.confirm() as any).error, null);
  const late = await bucket.uploadToSignedUrl(upload.path, held.token, third, { upsert: true });
  assert.ok(late.error, "after confirmation no token opens the object");

  const asLaptop = await bucket.download(upload.path);
  assert.ok(asLaptop.error, "the publishable key cannot read objects");
  // Accounts read what the bucket's policies allow them: the disputing account its bundle, nobody else.
  const asOwner = await upload.phone.storage.from("dispute-videos").download(upload.path);
  assert.equal(asOwner.error, null);
  assert.deepEqual(Buffer.from(await asOwner.data!.arrayBuffer()), second);
  const stranger = client();
  assert.equal((await stranger.auth.signUp({ email: `other-${randomBytes(6).toString("hex")}@zelkin.test`, password: randomBytes(12).toString("base64url") })).error, null);
  const asStranger = await stranger.storage.from("dispute-videos").download(upload.path);
  assert.ok(asStranger.error, "another account cannot read the bundle");
  const asService = await client(SERVICE).storage.from("dispute-videos").download(upload.path);
  assert.equal(asService.error, null);
  assert.deepEqual(Buffer.from(await asService.data!.arrayBuffer()), second);
});

// One raw HTTP exchange over its own socket: what a hostile client can send that fetch would not.
function exchange(head: string, body: Buffer | string = "", { stopAfterHead = false, waitMs = 5_000 } = {}): Promise<string> {
  const { hostname, port } = new URL(URL_);
  return new Promise((resolve) => {
    const socket = connect(Number(port), hostname);
    let answer = "";
    const done = () => { socket.destroy(); resolve(answer); };
    const timer = setTimeout(done, waitMs);
    socket.on("data", (d) => { answer += d.toString("latin1"); if (/\r\n\r\n/.test(answer) && stopAfterHead) { clearTimeout(timer); done(); } });
    socket.on("end", () => { clearTimeout(timer); done(); });
    socket.on("error", () => { clearTimeout(timer); done(); });
    socket.write(head);
    if (body.length) socket.write(body);
  });
}

function realtimeFrameTest(frame: Buffer | string): Promise<void> {
  return new Promise((resolve) => {
    const ws = new WebSocket(`${URL_.replace(/^http/, "ws")}/realtime/v1/websocket?apikey=${PUBLISHABLE}&vsn=2.0.0`);
    ws.on("open", () => {
      ws.send(frame);
      setTimeout(() => { ws.terminate(); resolve(); }, 300);
    });
    ws.on("error", () => resolve());
  });
}

test("attacks: each hostile request is refused and the server keeps answering", async () => {
  const publishableHeaders = `apikey: ${PUBLISHABLE}\r\nAuthorization: Bearer ${PUBLISHABLE}\r\n`;
  const deep = `{"p_id": ${"[".repeat(500_000)}${"]".repeat(500_000)}}`;
  const joinPrivateYes = JSON.stringify([null, "1", "realtime:x", "phx_join", { config: { private: "yes", broadcast: { self: "no" } } }]);
  const badTopicPush = Buffer.concat([Buffer.from([3, 0, 0, 3, 5, 0, 1]), Buffer.from([0x72, 0xff, 0xfe]), Buffer.from("nudge{}")]);
  const cases: { name: string; run: () => Promise<number | string>; expect: number | RegExp }[] = [
    { name: "error report whose item length wraps the bounds check", expect: /^HTTP\/1\.1 (400|401)/,
      run: () => exchange(`POST /api/1/envelope/ HTTP/1.1\r\nHost: x\r\nContent-Length: 36\r\n\r\n`, `{}\n{"length":18446744073709551615}\nxxxxx`) },
    { name: "sign-up with a number as e-mail", expect: 400,
      run: async () => (await raw("/auth/v1/signup", { method: "POST", body: JSON.stringify({ email: 5, password: "secret-enough" }) })).status },
    { name: "refresh with a number as token", expect: 400,
      run: async () => (await raw("/auth/v1/token?grant_type=refresh_token", { method: "POST", body: JSON.stringify({ refresh_token: 7 }) })).status },
    { name: "HTTP broadcast with private \"yes\"", expect: 400,
      run: async () => (await raw("/realtime/v1/api/broadcast", { method: "POST", body: JSON.stringify({ messages: [{ topic: "x", event: "e", payload: {}, private: "yes" }] }) })).status },
    { name: "HTTP broadcast of a private message", expect: 401,
      run: async () => (await raw("/realtime/v1/api/broadcast", { method: "POST", body: JSON.stringify({ messages: [{ topic: "x", event: "e", private: true }] }) })).status },
    { name: "HTTP broadcast whose messages are not a list", expect: 400,
      run: async () => (await raw("/realtime/v1/api/broadcast", { method: "POST", body: JSON.stringify({ messages: { topic: "x" } }) })).status },
    { name: "HTTP broadcast to a topic with a payload that is not JSON", expect: 400,
      run: async () => (await raw("/realtime/v1/api/broadcast/x/events/e", { method: "POST", body: "{\"fill\": [" })).status },
    { name: "realtime join with private \"yes\"", expect: 0, run: async () => { await realtimeFrameTest(joinPrivateYes); return 0; } },
    { name: "binary push whose topic is not UTF-8", expect: 0, run: async () => { await realtimeFrameTest(badTopicPush); return 0; } },
    { name: "procedure argument nested 500 000 deep", expect: 400,
      run: async () => (await raw("/rest/v1/rpc/screen_settings", { method: "POST", body: deep })).status },
    { name: "procedure name that is not UTF-8", expect: 404,
      run: async () => (await raw("/rest/v1/rpc/%FF%FE", { method: "POST", body: "{}" })).status },
    { name: "GET with a body larger than any request may carry", expect: /^HTTP\/1\.1 413/,
      run: () => exchange(`GET /rest/v1/ HTTP/1.1\r\nHost: x\r\n${publishableHeaders}Content-Length: 104857600\r\n\r\n`, "", { stopAfterHead: true }) },
    { name: "upload of 40 MiB with a bad token is refused before its body", expect: /^HTTP\/1\.1 400/,
      run: () => exchange(`PUT /storage/v1/object/upload/sign/dispute-videos/a/b.zisnap?token=x.y.z HTTP/1.1\r\nHost: x\r\n${publishableHeaders}Content-Type: application/octet-stream\r\nContent-Length: 41943040\r\n\r\n`, "", { stopAfterHead: true }) },
    { name: "error report without the DSN's key", expect: 401,
      run: async () => (await fetch(`${URL_}/api/1/envelope/`, { method: "POST", body: `{}\n{"type":"event"}\n{}\n` })).status },
    { name: "error report for another project", expect: 401,
      run: async () => (await fetch(`${URL_}/api/2/envelope/?sentry_key=zelkinlocal`, { method: "POST", body: `{}\n{"type":"event"}\n{}\n` })).status },
    { name: "error-report listing with the publishable key", expect: 403,
      run: async () => (await raw("/_test/error-reports")).status },
    { name: "error-report deletion without a key", expect: 401,
      run: async () => (await fetch(`${URL_}/_test/error-reports`, { method: "DELETE" })).status },
  ];
  for (const c of cases) {
    const got = await c.run();
    if (typeof c.expect === "number") assert.equal(got, c.expect, c.name);
    else assert.match(String(got), c.expect, c.name);
    const alive = await raw("/rest/v1/rpc/screen_settings", { method: "POST", body: "{}" });
    assert.equal(alive.status, 200, `the server still answers after: ${c.name}`);
  }
});

// A keep-alive HTTP/1.1 connection of its own, driven by hand.
function rawConnection(port: number, localAddress?: string) {
  const socket = connect({ port, host: "127.0.0.1", ...(localAddress ? { localAddress } : {}) });
  let data = "";
  let closed = false;
  const waiting = new Set<() => void>();
  const poke = () => { for (const check of [...waiting]) check(); };
  socket.on("data", (d) => { data += d.toString("latin1"); poke(); });
  socket.on("close", () => { closed = true; poke(); });
  socket.on("error", () => {});
  const until = (ready: () => boolean, ms: number) => new Promise<boolean>((resolve) => {
    const check = () => { if (ready()) { clearTimeout(timer); waiting.delete(check); resolve(true); } };
    const timer = setTimeout(() => { waiting.delete(check); resolve(false); }, ms);
    waiting.add(check);
    check();
  });
  const answered = () => {
    const end = data.indexOf("\r\n\r\n");
    if (end < 0) return false;
    const length = Number(/\r\ncontent-length: *(\d+)/i.exec(data.slice(0, end))?.[1] ?? 0);
    return data.length >= end + 4 + length;
  };
  return {
    // The status of one request on this connection, or "closed" if the server closed it unanswered.
    async ask(): Promise<number | "closed"> {
      data = "";
      socket.write(`GET /auth/v1/health HTTP/1.1\r\nHost: x\r\napikey: ${PUBLISHABLE}\r\n\r\n`);
      await until(() => answered() || closed, 5_000);
      return answered() ? Number(data.slice(9, 12)) : "closed";
    },
    closedWithin: (ms: number) => until(() => closed, ms),
    close: () => socket.destroy(),
  };
}

// A backend of a test's own, on its own port and data folder, with the migrations in
// home/migrations; stop() ends it and keeps the folder, so it can start again.
function privateBackend(home: string, port: number, extra: string[] = []) {
  const backend = spawn(join(binDir, "zelkin-backend"), ["--data", join(home, "data"), "--port", String(port),
                        "--migrations", join(home, "migrations"), ...extra], { stdio: ["ignore", "ignore", "inherit"] });
  const ended = new Promise((r) => backend.once("exit", r));
  return {
    url: `http://127.0.0.1:${port}`,
    openFiles: () => readdirSync(`/proc/${backend.pid}/fd`).length,
    ready: () => waitFor("a backend of the test's own", async () => {
      const probe = rawConnection(port);
      const status = await probe.ask();
      probe.close();
      return status === 200;
    }, 90_000, 250),
    stop: async () => { backend.kill("SIGTERM"); await ended; },
  };
}

test("connections: one address holds at most its share; closed connections, keep-alive or WebSocket, give their places back", async () => {
  // A backend of its own with a share of four, so the test can fill it.
  const home = mkdtempSync(join("/var/tmp", "zelkin-connections-"));
  chmodSync(home, 0o755);
  mkdirSync(join(home, "migrations"));
  const port = 54323;
  const backend = privateBackend(home, port, ["--connections-per-client", "4"]);
  const open: ReturnType<typeof rawConnection>[] = [];
  const connection = () => { const c = rawConnection(port); open.push(c); return c; };
  // A place freed by a close is seen as soon as the close reaches the server.
  const admitted = () => waitFor("a free place", async () => {
    const c = connection();
    if (await c.ask() === 200) return c;
    c.close();
    return null;
  }, 5_000, 100);
  const websocket = (expect: "open" | "refused") => new Promise<WebSocket>((resolve, reject) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/realtime/v1/websocket?apikey=${PUBLISHABLE}&vsn=1.0.0`);
    ws.on("open", () => (expect === "open" ? resolve(ws) : reject(new Error("a WebSocket past the share was let in"))));
    ws.on("unexpected-response", (req, res) => {
      req.destroy();
      if (expect === "refused" && res.statusCode === 429) resolve(ws);
      else reject(new Error(`WebSocket answered ${res.statusCode}`));
    });
    ws.on("error", (e) => expect === "refused" ? resolve(ws) : reject(e));
  });
  try {
    await backend.ready();

    const held = [await admitted(), await admitted(), await admitted(), await admitted()];
    for (const c of held) assert.equal(await c.ask(), 200, "keep-alive requests keep their place");
    const extra = connection();
    assert.equal(await extra.ask(), 429, "a fifth connection is refused");
    assert.ok(await extra.closedWithin(2_000), "and closed");
    const silent = connection();
    assert.ok(await silent.closedWithin(6_000), "a connection past the share that sends nothing is closed soon");
    await websocket("refused");

    held.shift()!.close();
    held.shift()!.close();
    held.push(await admitted(), await admitted());
    assert.equal(await connection().ask(), 429, "two closed, two taken: the share is full again");

    held.shift()!.close();
    const ws = await waitFor("a WebSocket place", () => websocket("open").catch(() => null), 5_000, 100);
    assert.equal(await connection().ask(), 429, "a WebSocket holds a place");
    const wsClosed = new Promise((r) => ws.once("close", r));
    ws.close();
    await wsClosed;
    held.push(await admitted());

    for (const c of held) c.close();
    const again = [await admitted(), await admitted(), await admitted(), await admitted()];
    assert.equal(again.length, 4, "after everything closed the whole share is free");
    assert.equal(await connection().ask(), 429);
  } finally {
    for (const c of open) c.close();
    await backend.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test("connections: a client that goes away gives its socket back; many addresses together stay within the total", async () => {
  const home = mkdtempSync(join("/var/tmp", "zelkin-total-"));
  chmodSync(home, 0o755);
  mkdirSync(join(home, "migrations"));
  const port = 54325;
  const backend = privateBackend(home, port, ["--connections-per-client", "4", "--connections", "8"]);
  const open: ReturnType<typeof rawConnection>[] = [];
  const connection = (from: string) => { const c = rawConnection(port, from); open.push(c); return c; };
  try {
    await backend.ready();
    await sleep(500);
    const before = backend.openFiles();
    // One keep-alive request each, then the client closes; from addresses of their own.
    for (let round = 0; round < 10; ++round) {
      const batch = [2, 3, 4].map((n) => connection(`127.0.${round}.${n}`));
      for (const c of batch) assert.equal(await c.ask(), 200);
      for (const c of batch) c.close();
    }
    await waitFor("the sockets of clients gone to close", () => backend.openFiles() <= before + 1, 5_000, 100);

    const a = [connection("127.0.1.2"), connection("127.0.1.2"), connection("127.0.1.2"), connection("127.0.1.2")];
    const b = [connection("127.0.1.3"), connection("127.0.1.3"), connection("127.0.1.3"), connection("127.0.1.3")];
    for (const c of [...a, ...b]) assert.equal(await c.ask(), 200, "two clients within their shares and the total");
    const third = connection("127.0.1.4");
    assert.equal(await third.ask(), "closed", "a third client past the total is closed unanswered");
    a[0].close();
    const next = await waitFor("a place freed by a client gone", async () => {
      const c = connection("127.0.1.4");
      if (await c.ask() === 200) return c;
      c.close();
      return null;
    }, 5_000, 100);
    assert.ok(next);
  } finally {
    for (const c of open) c.close();
    await backend.stop();
    rmSync(home, { recursive: true, force: true });
  }
});

test("error reports: an envelope is kept and listed for tests", async () => {
  const eventId = randomBytes(16).toString("hex");
  const event = JSON.stringify({ event_id: eventId, message: "Something broke", tags: { part: "laptop app" } });
  const body = `${JSON.stringify({ event_id: eventId, sent_at: new Date().toISOString() })}\n${JSON.stringify({ type: "event", length: Buffer.byteLength(event) })}\n${event}\n`;
  const sent = await fetch(`${URL_}/api/1/envelope/?sentry_key=zelkinlocal&sentry_version=7`, {
    method: "POST", body, headers: { "Content-Type": "text/plain;charset=UTF-8", Origin: ORIGIN },
  });
  assert.equal(sent.status, 200);
  assert.equal(sent.headers.get("access-control-allow-origin"), "*");
  const kept = await (await fetch(`${URL_}/_test/error-reports`, { headers: { apikey: SERVICE, Authorization: `Bearer ${SERVICE}` } })).json();
  const mine = kept.find((r: any) => r.envelope.header.event_id === eventId);
  assert.ok(mine, "the envelope is listed");
  assert.equal(mine.project, "1");
  assert.equal(mine.envelope.items[0].payload.tags.part, "laptop app");

  const broken = await fetch(`${URL_}/api/1/envelope/?sentry_key=zelkinlocal`, { method: "POST", body: "not an envelope" });
  assert.equal(broken.status, 400);
});

test("migrations: what a migration added after a restart creates is closed to the API roles unless it grants it", async () => {
  const home = mkdtempSync(join("/var/tmp", "zelkin-migrations-"));
  chmodSync(home, 0o755);
  cpSync(join(repoRoot, "backend", "supabase", "migrations"), join(home, "migrations"), { recursive: true });
  const port = 54324;
  let backend = privateBackend(home, port);
  try {
    await backend.ready();
    await backend.stop();
    writeFileSync(join(home, "migrations", "29991231000000_later.sql"), `
      create table public.later_notes (id bigint generated always as identity primary key, note text);
      insert into public.later_notes (note) values ('private');
      create function public.later_open() returns integer language sql as $$ select 1 $$;
      -- granted by name, and running as its caller: it reads the table only with the caller's rights
      create function public.later_read() returns text language sql security invoker as $$ select note from public.later_notes $$;
      grant execute on function public.later_read() to anon, authenticated;
    `);
    backend = privateBackend(home, port);
    await backend.ready();
    const call = (name: string) => fetch(`${backend.url}/rest/v1/rpc/${name}`, {
      method: "POST", body: "{}",
      headers: { apikey: PUBLISHABLE, Authorization: `Bearer ${PUBLISHABLE}`, "Content-Type": "application/json" },
    });
    const cases = [
      { name: "later_open", what: "a function the migration did not grant" },
      { name: "later_read", what: "a table the migration did not grant" },
    ];
    for (const c of cases) {
      const reply = await call(c.name);
      const body = await reply.json();
      assert.equal(reply.status, 401, `${c.what}: ${JSON.stringify(body)}`);
      assert.equal(body.code, "42501", c.what);
    }
  } finally {
    await backend.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
