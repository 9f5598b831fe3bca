// The requests the local backend reads, counted from its socket reads (strace, as root), preflights
// included: the page's own log of its calls cannot see the preflights the web view sends for them.
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// "METHOD /path" of each request line at the start of a read, counted.
export function requestLines(trace: string): Map<string, number> {
  const counts = new Map<string, number>();
  for (const m of trace.matchAll(/recvfrom\(\d+, "(GET|HEAD|POST|PUT|PATCH|DELETE|OPTIONS) (\/[^ ?"\\]*)/g)) {
    const key = `${m[1]} ${m[2]}`;
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return counts;
}

export interface RequestWatch {
  stop(): Promise<Map<string, number>>;
}

// Undefined when no process of ours listens on the port or strace is missing.
export function watchBackendRequests(port: number): RequestWatch | undefined {
  const owner = /pid=(\d+)/.exec(spawnSync("ss", ["-ltnpH", `sport = :${port}`], { encoding: "utf8" }).stdout ?? "");
  if (!owner) return undefined;
  const scratch = mkdtempSync(join(tmpdir(), "zelkin-requests-"));
  const file = join(scratch, "trace");
  const strace = spawn("strace", ["-f", "-q", "-p", owner[1], "-e", "trace=recvfrom", "-s", "64", "-o", file], { stdio: "ignore" });
  let failed = false;
  strace.once("error", () => (failed = true));
  return {
    async stop() {
      if (!failed && strace.exitCode === null) {
        const ended = new Promise((r) => strace.once("exit", r));
        strace.kill("SIGINT");
        await ended;
      }
      let text = "";
      try { text = readFileSync(file, "utf8"); } catch { /* strace never started */ }
      rmSync(scratch, { recursive: true, force: true });
      return requestLines(text);
    },
  };
}
