// The phone simulator as the end-to-end tests drive it: one session file per test file.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { agreeForTestAccount } from "./cluster";
import { binDir } from "./desktop";

export const phoneBinary = process.env.ZELKIN_PHONE ?? join(binDir, "zelkin-phone");

// Why a test against the local backend cannot run here, or "" when it can.
export function backendMissing(): string {
  if (!process.env.SUPABASE_URL) return "the local backend is not running (SUPABASE_URL is unset; run through scripts/test)";
  if (!existsSync(phoneBinary)) return `no phone simulator at ${phoneBinary}`;
  return "";
}

export type Phone = (...args: string[]) => Record<string, unknown>;

export interface PhoneOptions {
  // Before "start", record the account's agreement to the current documents through the
  // cluster (the backend refuses a zelk in before it). Tests of the agreement itself turn this
  // off and agree on the laptop, as a user does.
  agreeBeforeStart?: boolean;
}

export function phoneWithSession(session: string, options: PhoneOptions = {}): Phone {
  const run: Phone = (...args) => {
    const r = spawnSync(phoneBinary, args, {
      encoding: "utf8",
      timeout: 60_000,
      env: { ...process.env, ZELKIN_PHONE_SESSION: session },
    });
    if (r.status !== 0) throw new Error(`zelkin-phone ${args.join(" ")} failed: ${r.stderr || r.stdout}`);
    return JSON.parse(r.stdout) as Record<string, unknown>;
  };
  if (options.agreeBeforeStart === false) return run;
  return (...args) => {
    if (args[0] === "start") agreeForTestAccount(String(run("signin").user_id));
    return run(...args);
  };
}
