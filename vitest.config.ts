import { defineConfig } from "vitest/config";

// Unit tests only; the end-to-end suite under tests/ drives the real program with node's test runner.
export default defineConfig({
  test: {
    include: ["page/**/*.test.ts", "backend/**/*.test.ts", "bench/lib/**/*.test.ts"],
    exclude: ["**/node_modules/**", "build/**", "build-*/**"],
    environment: "node",
  },
});
