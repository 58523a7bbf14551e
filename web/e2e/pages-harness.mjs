// Serves the exported pages on 127.0.0.1 with the shell's lookup rules and opens them in
// headless chromium with the fake shell installed before any page script runs.
//
//   const h = await startHarness();          // once per test file
//   const page = await h.open("/search", { stores, commands }, "extra init script");
//   ...
//   await h.close();
//
// Nothing leaves the machine: the browser resolves no host names and every request to
// another address than the server is aborted.

import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const WEB = fileURLToPath(new URL("..", import.meta.url));
const DIST = process.env.ZELVO_WEB_DIST ?? join(WEB, "dist");
const BROWSER = process.env.ZELVO_CHROMIUM ?? "/usr/bin/chromium";
const FAKE_SHELL = join(WEB, "test", "fake-bridge.cjs");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".txt": "text/plain; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".woff2": "font/woff2",
  ".ttf": "font/ttf",
};

async function readAsset(key) {
  if (key.includes("\0")) return null;
  const path = normalize(join(DIST, key));
  if (!path.startsWith(DIST)) return null;
  try {
    return { path, bytes: await readFile(path) };
  } catch {
    return null;
  }
}

// The shell's rules: one trailing "/" cut, percent-decoded, then the path, the path with
// ".html", the path with "/index.html", and the main page for everything else.
async function lookup(urlPath) {
  let path = urlPath.endsWith("/") ? urlPath.slice(0, -1) : urlPath;
  try {
    path = decodeURIComponent(path);
  } catch {
    // an undecodable path matches nothing and gets the main page
  }
  const key = path === "" ? "index.html" : path.replace(/^\//, "");
  for (const candidate of [key, `${key}.html`, `${key}/index.html`, "index.html"]) {
    const found = await readAsset(candidate);
    if (found) return found;
  }
  return null;
}

function serve() {
  const server = createServer(async (request, response) => {
    const found = await lookup(new URL(request.url, "http://127.0.0.1").pathname);
    if (!found) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "Content-Type": TYPES[extname(found.path)] ?? "application/octet-stream" });
    response.end(found.bytes);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

export async function startHarness() {
  const server = await serve();
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: BROWSER,
    args: [
      "--no-sandbox",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  const fakeShell = await readFile(FAKE_SHELL, "utf8");
  const contexts = [];

  // A new browser context (so settings kept in sessionStorage start afresh) with the fake
  // shell configured by `config` (JSON only); `script` runs after it, before the page's
  // own scripts, to give commands that need functions (`__fake.commands.x = …`).
  // `options` go to the browser context; `clock: true` installs a fake clock first, which
  // the test then moves with `page.clock.runFor`.
  async function open(route, config = {}, script = "", { clock = false, ...options } = {}) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
    contexts.push(context);
    await context.route("**/*", (r) =>
      new URL(r.request().url()).origin === origin ? r.continue() : r.abort(),
    );
    await context.addInitScript(
      `${fakeShell}\n;installFakeShell(${JSON.stringify(config)});\n${script}`,
    );
    const page = await context.newPage();
    if (clock) await page.clock.install();
    await page.goto(origin + route);
    return page;
  }

  async function close() {
    for (const context of contexts) await context.close().catch(() => {});
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }

  return { origin, open, close };
}

// The fake shell's record of calls to `command`, newest last.
export function callsOf(page, command) {
  return page.evaluate((name) => window.__fake.callsOf(name), command);
}

export function storeOf(page, name) {
  return page.evaluate((file) => window.__fake.stores[file] ?? {}, name);
}

// Polls `probe` until it yields a truthy value; the test fails with `what` if it never does.
export async function waitFor(probe, what, timeoutMs = 10000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

// The notification on screen, once there is one: title, description, variant.
export async function toastOf(page) {
  const note = page.getByRole("status");
  await note.waitFor();
  return note.evaluate((el) => ({
    title: el.querySelector(".toast-title")?.textContent ?? null,
    description: el.querySelector(".toast-description")?.textContent ?? null,
    variant: el.getAttribute("data-variant"),
  }));
}
