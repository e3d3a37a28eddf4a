import { defineConfig } from "vite";

// Two pages: the main window's and the recording overlay's. The native build passes
// --outDir into its build folder and runs from this folder, so a build never writes into the source tree.
export default defineConfig({
  build: {
    emptyOutDir: true,
    rollupOptions: {
      input: {
        main: "index.html",
        overlay: "src/overlay/index.html",
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
  },
});
