#!/usr/bin/env node
// The program's always-on cost: node bench/cost/run.mjs  (needs the local backend's env)
import { runTs } from "../lib/run-ts.mjs";
await runTs(import.meta.url, "cost.bench.ts");
