// Driving the real program in a benchmark: the phone simulator, linking, and a log of every host
// command and backend call the page's top frame makes (its fetch and host command entry, wrapped
// once here).
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { binDir, newProfile, waitFor, type Program } from "../../tests/harness/desktop";

export function phoneSimulator(): (...args: string[]) => unknown {
  const session = join(newProfile().home, "phone.json");
  return (...args: string[]) => {
    const r = spawnSync(join(binDir, "zelkin-phone"), args, { encoding: "utf8", env: { ...process.env, ZELKIN_PHONE_SESSION: session } });
    if (r.status !== 0) throw new Error(r.stderr || r.stdout);
    return JSON.parse(r.stdout);
  };
}

export async function link(program: Program, phone: (...args: string[]) => unknown, user: string): Promise<void> {
  const code = await waitFor("a code", async () =>
    (await program.eval<string>(`return document.getElementById("code")?.textContent ?? ""`)).replace(" ", ""), 60_000);
  phone("claim", code, "--user", user);
  // The user agrees on the laptop, as a new account must before any zelk in.
  await waitFor("the agree view", () => program.eval<boolean>(`return !document.getElementById("view-agree").hidden`), 60_000);
  await program.eval(`for (const id of ["agree-adult", "agree-terms", "agree-screen"]) document.getElementById(id).click();
    document.getElementById("agree-button").click(); return null;`);
  await waitFor("the running view", () => program.eval<boolean>(`return !document.getElementById("view-running").hidden`), 60_000);
}

// Starts (or restarts) the log: each call's kind, start and end time (ms).
export async function logCalls(program: Program): Promise<void> {
  await program.eval(`
    if (!window.__benchFetch) {
      window.__benchFetch = window.fetch;
      window.fetch = function (input, init) {
        const url = String(input instanceof Request ? input.url : input);
        const kind = url.startsWith("ipc:") ? url.split("/").pop() : url.includes("/rpc/") ? url.split("/rpc/")[1].split("?")[0] : "other";
        const entry = [kind, Date.now(), 0];
        window.__benchLog.push(entry);
        const done = () => { entry[2] = Date.now(); };
        const reply = window.__benchFetch.apply(this, arguments);
        reply.then(done, done);
        return reply;
      };
    }
    if (!window.__benchInvoke && typeof window.__zelkinInvoke === "function") {
      window.__benchInvoke = window.__zelkinInvoke;
      window.__zelkinInvoke = function (name, args) {
        const entry = [name, Date.now(), 0];
        window.__benchLog.push(entry);
        const done = () => { entry[2] = Date.now(); };
        const reply = window.__benchInvoke.call(this, name, args);
        reply.then(done, done);
        return reply;
      };
    }
    window.__benchLog = [];
    return true;`);
}

export type Call = [kind: string, start: number, end: number];
export const readCalls = (program: Program) => program.eval<Call[]>(`return window.__benchLog`);

export function callsByKind(log: Call[]): Map<string, Call[]> {
  const byKind = new Map<string, Call[]>();
  for (const call of log) byKind.set(call[0], [...(byKind.get(call[0]) ?? []), call]);
  return new Map([...byKind].sort());
}
