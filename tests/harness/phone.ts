// The phone simulator as the end-to-end tests drive it: one session file per test file.
import { spawnSync } from "node:child_process";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { binDir } from "./desktop";

export const phoneBinary = process.env.ZELKIN_PHONE ?? join(binDir, "zelkin-phone");

// Why a test against the local backend cannot run here, or "" when it can.
export function backendMissing(): string {
  if (!process.env.SUPABASE_URL) return "the local backend is not running (SUPABASE_URL is unset; run through scripts/test)";
  if (!existsSync(phoneBinary)) return `no phone simulator at ${phoneBinary}`;
  return "";
}

export type Phone = (...args: string[]) => Record<string, unknown>;

export function phoneWithSession(session: string): Phone {
  return (...args) => {
    const r = spawnSync(phoneBinary, args, {
      encoding: "utf8",
      timeout: 60_000,
      env: { ...process.env, ZELKIN_PHONE_SESSION: session },
    });
    if (r.status !== 0) throw new Error(`zelkin-phone ${args.join(" ")} failed: ${r.stderr || r.stdout}`);
    return JSON.parse(r.stdout) as Record<string, unknown>;
  };
}
