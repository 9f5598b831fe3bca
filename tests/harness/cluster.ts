// The local backend's own database cluster, reached directly: test-only administration that no
// backend serves, for what the API rightly refuses (an account agreeing without a laptop, times
// in the past, many rows). Only a backend this run started names its data folder.
import { execFileSync } from "node:child_process";
import { join } from "node:path";

export const clusterData = process.env.ZELKIN_BACKEND_DATA ?? "";

export const clusterMissing = clusterData
  ? ""
  : "ZELKIN_BACKEND_DATA is unset: the backend was not started by this run, so its cluster is out of reach";

// Runs SQL on the cluster as `role` (the service role unless told), with psql variables (:'name').
export function clusterSql(query: string, vars: Record<string, string | number> = {}, role = "service_role"): string {
  if (!clusterData) throw new Error(clusterMissing);
  const args = ["-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", join(clusterData, "run"), "-p", "54329", "-U", "postgres",
                "-d", "postgres", ...Object.entries(vars).flatMap(([k, v]) => ["-v", `${k}=${v}`])];
  return execFileSync("psql", args, { input: `set role ${role};\n${query}\n`, encoding: "utf8" }).trim();
}

// Records that a test account agreed to the current documents, as if its user had agreed on a
// laptop: for tests whose subject is not the agreement itself.
export function agreeForTestAccount(accountId: string): void {
  clusterSql(`insert into public.account_agreements (account_id, version, adult, terms, screen)
              select :'account'::uuid, d.version, true, true, true
                from public.agreement_documents d order by d.version desc limit 1
              on conflict (account_id, version) do nothing;`, { account: accountId }, "postgres");
}
