// What the browser tests share: their command line, a static server for the built pages and
// the end of a run.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";

// `--name value` pairs of a command line, as an object.
export function parseArgs(argv) {
  return Object.fromEntries(
    argv.reduce((pairs, arg, i, all) => (arg.startsWith("--") ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []),
  );
}

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json", ".png": "image/png" };

// Serves the built pages on 127.0.0.1; answers the base address and a function that stops it.
export async function servePages(dist) {
  const server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    try {
      const file = join(dist, path.endsWith("/") ? `${path}index.html` : path);
      const body = await readFile(file);
      response.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
      response.end(body);
    } catch {
      response.writeHead(404);
      response.end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// Closes the browser and the server, then prints the failures and exits non-zero when there are
// any (with `tally`, a closing count, after them), or else prints `summary`.
export async function finishRun(browser, closeServer, failures, summary, tally) {
  await browser.close();
  closeServer();
  if (failures.length > 0) {
    console.error(failures.join("\n"));
    if (tally) console.error(tally);
    process.exit(1);
  }
  console.log(summary);
}
