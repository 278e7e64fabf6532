/// <reference types="vitest/config" />
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vite";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// The application screen that the chat preload warms up: the first screen a signed-in user sees.
const MAIN_SCREEN = "src/screens/app-screen.ts";

/**
 * Emits the two hashed classic boot scripts and puts them in their places in the entry page.
 * They must stay classic scripts served from our own origin (the page policy allows scripts by
 * 'self' and by hash only), so they cannot go through the module graph.
 */
function bootScripts(): Plugin {
  const placeholder = (name: string) =>
    new RegExp(`<script data-boot-script="${name}"></script>`);
  return {
    name: "brix-boot-scripts",
    enforce: "post",
    apply: "build",
    generateBundle(_options, bundle) {
      // Every chunk the main screen needs, beyond the entry, in a stable order.
      const screen = Object.values(bundle).find(
        (c) => c.type === "chunk" && c.facadeModuleId?.endsWith(MAIN_SCREEN),
      );
      if (!screen || screen.type !== "chunk") {
        this.error(`the main screen ${MAIN_SCREEN} did not become a chunk of its own`);
      }
      const wanted = new Set<string>();
      const visit = (fileName: string) => {
        const chunk = bundle[fileName];
        if (!chunk || chunk.type !== "chunk" || chunk.isEntry || wanted.has(fileName)) return;
        wanted.add(fileName);
        chunk.imports.forEach(visit);
      };
      visit(screen.fileName);
      const modules = [...wanted].sort().map((f) => "/" + f);

      const emit = (name: string, source: string) =>
        this.getFileName(this.emitFile({ type: "asset", name: `${name}.js`, source }));
      const viewport = emit("viewport-media", readFileSync(here("boot/viewport-media.js"), "utf8"));
      const preloadSource = readFileSync(here("boot/chat-preload.js"), "utf8");
      const marker = "/* chat-modules */ []";
      if (!preloadSource.includes(marker)) this.error("chat-preload.js lost its module list marker");
      const preload = emit(
        "chat-preload",
        preloadSource.replace(marker, JSON.stringify(modules)),
      );

      const page = bundle["index.html"];
      if (!page || page.type !== "asset") this.error("index.html is missing from the bundle");
      let html = String(page.source);
      for (const [name, file] of [["viewport-media", viewport], ["chat-preload", preload]]) {
        if (!placeholder(name).test(html)) this.error(`index.html has no ${name} placeholder`);
        html = html.replace(placeholder(name), `<script src="/${file}"></script>`);
      }
      page.source = html;
    },
  };
}

export default defineConfig({
  plugins: [bootScripts()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Inline data addresses for small assets would need no policy change, but keeping every
    // asset a file keeps the bundle's layout predictable for the shell's asset table.
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
