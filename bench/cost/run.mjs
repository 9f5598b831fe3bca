#!/usr/bin/env node
// The program's always-on cost: node bench/cost/run.mjs  (needs the local backend's env)
// One screens call end to end, host and web process: node bench/cost/run.mjs transfer
import { runTs } from "../lib/run-ts.mjs";
await runTs(import.meta.url, process.argv[2] === "transfer" ? "transfer.bench.ts" : "cost.bench.ts");
