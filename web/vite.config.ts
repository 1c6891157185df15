import { defineConfig } from "vitest/config";

// The dev server's proxy carries the server's access token when ORVANTA_TOKEN gives it.
const token = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env.ORVANTA_TOKEN;
const auth = token ? { headers: { Authorization: `Bearer ${token}` } } : {};

// Preact through esbuild's automatic JSX runtime; no framework plugin needed.
export default defineConfig({
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: { outDir: "dist", emptyOutDir: true, target: "es2022", sourcemap: false },
  server: {
    proxy: {
      "/api": { target: "http://127.0.0.1:8080", ...auth },
      "/ws": { target: "ws://127.0.0.1:8080", ws: true, ...auth },
    },
  },
  test: { include: ["src/**/*.test.ts"], environment: "node" },
});
