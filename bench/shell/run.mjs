#!/usr/bin/env node
// Runs the shell benchmark against the built program: node bench/shell/run.mjs
import { runTs } from "../lib/run-ts.mjs";
await runTs(import.meta.url, "startup.bench.ts");
