#!/usr/bin/env node
// node bench/page/pace.mjs  (PACE_MINUTES=10 by default; needs the local backend's env)
import { runTs } from "../lib/run-ts.mjs";
await runTs(import.meta.url, "pace.bench.ts");
