#!/usr/bin/env node
// The program's memory at rest and over a long zelk in: node bench/memory/run.mjs  (needs the local backend's env)
import { runTs } from "../lib/run-ts.mjs";
await runTs(import.meta.url, "memory.bench.ts");
