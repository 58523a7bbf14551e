// What the page tests share: the exported pages served on 127.0.0.1 (by the shell's own
// asset handler when ZELVO_ASSET_SERVER names it, else by a small server with the same
// lookup), the service double, and headless chromium with the fake shell installed in
// every page. Nothing may leave the machine: the browser resolves no host names, its
// background services are off, and every request to another address is aborted.
//
// Environment: ZELVO_WEB_DIST (default ../dist), ZELVO_CHROMIUM (default /usr/bin/chromium),
// ZELVO_ASSET_SERVER, ZELVO_SERVICE_DOUBLE, ZELVO_WEB_ARTIFACTS (screenshots; default
// ../test-results).

import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, extname, join, normalize } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
export const distDir = process.env.ZELVO_WEB_DIST ?? join(here, "..", "dist");
export const artifactsDir = process.env.ZELVO_WEB_ARTIFACTS ?? join(here, "..", "test-results");
const fakeScript = readFileSync(join(here, "..", "test", "fake-bridge.cjs"), "utf8");

const TYPES = {
  ".html": "text/html",
  ".txt": "text/plain",
  ".js": "text/javascript",
  ".css": "text/css",
  ".png": "image/png",
  ".woff2": "font/woff2",
};

// The shell's lookup: the path, then + ".html", + "/index.html", then the main page.
function resolveFile(urlPath) {
  let path = decodeURIComponent(urlPath.replace(/\/$/, ""));
  path = path === "" ? "index.html" : path.slice(1);
  for (const candidate of [path, `${path}.html`, `${path}/index.html`, "index.html"]) {
    const file = normalize(join(distDir, candidate));
    if (!file.startsWith(distDir)) continue;
    try {
      if (statSync(file).isFile()) return file;
    } catch {
      // try the next name
    }
  }
  return null;
}

function firstLine(child) {
  return new Promise((resolve, reject) => {
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error(`exited with ${code} before it was ready`)));
    createInterface({ input: child.stdout }).once("line", resolve);
  });
}

async function startPages() {
  if (process.env.ZELVO_ASSET_SERVER) {
    const child = spawn(process.env.ZELVO_ASSET_SERVER, [], { stdio: ["pipe", "pipe", "inherit"] });
    const port = Number(await firstLine(child));
    return { origin: `http://127.0.0.1:${port}`, stop: () => child.stdin.end() };
  }
  const server = createServer((req, res) => {
    const file = resolveFile(new URL(req.url, "http://127.0.0.1").pathname);
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, stop: () => server.close() };
}

// The service double with `args`; its base URL, and a function that stops it.
export async function startServiceDouble(args = []) {
  const binary = process.env.ZELVO_SERVICE_DOUBLE;
  if (!binary) return null;
  const child = spawn(binary, args, { stdio: ["ignore", "pipe", "inherit"] });
  const baseUrl = (await firstLine(child)).trim();
  return { baseUrl, stop: () => child.kill("SIGTERM") };
}

// Requests of the fake shell's HTTP plugin, made from Node so that the page's policy and
// the browser's origin rules stay out of the way, as they do for the shell's plugin.
async function nodeHttp(config) {
  if (new URL(config.url).hostname !== "127.0.0.1") throw new Error(`refused ${config.url}`);
  const response = await fetch(config.url, { method: config.method, headers: config.headers, redirect: "manual" });
  return {
    status: response.status,
    statusText: response.statusText,
    headers: [...response.headers.entries()],
    body: await response.text(),
  };
}

export async function startHarness() {
  const pages = await startPages();
  const browser = await chromium.launch({
    executablePath: process.env.ZELVO_CHROMIUM ?? "/usr/bin/chromium",
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-sync",
      "--no-first-run",
    ],
  });
  mkdirSync(artifactsDir, { recursive: true });

  // A browser context whose pages get the fake shell with `config`; `calls` collects every
  // shell call of its pages, across reloads.
  async function newContext(config = {}, options = {}) {
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, ...options });
    // The suite shares the machine with the rest of the tests; a loaded machine can take
    // longer than the driver's default of 30 s to load a page.
    context.setDefaultTimeout(120_000);
    const calls = [];
    const refused = [];
    await context.route("**/*", (route) => {
      const url = route.request().url();
      if (new URL(url).hostname === "127.0.0.1") return route.continue();
      refused.push(url);
      return route.abort();
    });
    await context.exposeBinding("__fake_report", (_source, command, args) => {
      calls.push({ command, args });
    });
    await context.exposeBinding("__fake_http", (_source, clientConfig) => nodeHttp(clientConfig));
    await context.addInitScript({
      content: `${fakeScript}\ninstallFakeShell(${JSON.stringify(config)});`,
    });
    // Violations of the pages' security policy (served by the shell's handler).
    await context.addInitScript(() => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => {
        window.__violations.push(`${e.effectiveDirective}: ${e.blockedURI} ${e.sample}`);
      });
    });
    const callsOf = (command) => calls.filter((c) => c.command === command).map((c) => c.args);
    return { context, calls, callsOf, refused };
  }

  // Fails when the page broke its security policy or asked for anything off the machine.
  async function assertClean(page, refused) {
    const violations = await page.evaluate(() => window.__violations);
    if (violations.length || refused.length) {
      throw new Error(`policy violations: ${violations.join("; ")}; requests off the machine: ${refused.join(", ")}`);
    }
  }

  async function screenshot(page, name) {
    await page.screenshot({ path: join(artifactsDir, `${name}.png`) });
  }

  async function stop() {
    await browser.close();
    pages.stop();
  }

  return { origin: pages.origin, newContext, assertClean, screenshot, stop };
}

// Opens `url` in `page` and waits until the page is live: the frame calls the shell as soon
// as it is, and a click before that would reach the prerendered page without its handlers.
// `clock: true` installs a fake clock, paused once the page is live and then moved only by
// `page.clock.runFor`: toasts then stay until closed, however slowly the test runs.
export async function gotoLive(page, url, { clock = false } = {}) {
  if (clock) await page.clock.install();
  await page.goto(url);
  await until(() => page.evaluate(() => window.__fake.calls.length > 0), `${url} to start`);
  // The installed clock runs with real time until it is paused; pausing moves it to the given
  // time and fires what falls due on the way, so the step is kept short (a toast shown while
  // the page started must survive it). A slow round trip can pass the time aimed at: aim again.
  while (clock) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + 250);
      break;
    } catch (e) {
      if (!/to the past/.test(e.message)) throw e;
    }
  }
}

// The notification on screen, once there is one: title, description, variant, read at one
// moment (a toast can be replaced or close itself between separate reads).
export async function toastOf(page) {
  const note = page.getByRole("status");
  await note.waitFor();
  return note.evaluate((el) => ({
    title: el.querySelector(".toast-title")?.textContent ?? null,
    description: el.querySelector(".toast-description")?.textContent ?? null,
    variant: el.getAttribute("data-variant"),
  }));
}

// Waits until `predicate` holds (polled), failing with `what` after `ms` of real time (a count
// of tries would shrink to nothing when each try is slow on a loaded machine).
export async function until(predicate, what, ms = 60_000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (await predicate()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
