import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";
import tailwindcss from "@tailwindcss/vite";

// What the native build generates for the pages (the command bindings) lies in its build folder,
// which it names in PARLEN_GENERATED_DIR; build/ when run by hand.
const generated = process.env.PARLEN_GENERATED_DIR ?? fileURLToPath(new URL("../build/frontend/generated", import.meta.url));

// Two pages: the main window's and the recording overlay's. The native build passes
// --outDir into its build folder and runs from this folder, so a build never writes into the source tree.
export default defineConfig({
  plugins: [tailwindcss()],
  resolve: { alias: { "@generated": generated, "@src": fileURLToPath(new URL("src", import.meta.url)) } },
  build: {
    emptyOutDir: true,
    // The pages are read from the executable, never over a network: one larger chunk costs nothing.
    chunkSizeWarningLimit: 2000,
    rollupOptions: {
      // React's "use client" markers mean nothing in a page bundle.
      onwarn(warning, warn) {
        if (warning.code !== "MODULE_LEVEL_DIRECTIVE") warn(warning);
      },
      input: {
        main: "index.html",
        overlay: "src/overlay/index.html",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    environment: "happy-dom",
    // Page tests render whole sections under happy-dom; on a loaded machine that takes seconds.
    testTimeout: 20000,
  },
});
