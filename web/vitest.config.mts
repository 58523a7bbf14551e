import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// Unit tests of the page logic in Node: the shell is replaced by the fake bridge, timers by
// fake ones where a test asks.
export default defineConfig({
  resolve: { alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) } },
  test: {
    include: ["src/**/*.test.ts", "test/**/*.test.ts"],
    environment: "node",
  },
});
