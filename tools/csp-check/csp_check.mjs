// Every exported page, served by the shell's asset handler on 127.0.0.1, must run in the
// browser without a violation of its security policy; the same page with one inline
// script altered must be refused.
//
//   node csp_check.mjs <shell_asset_server> <web export folder> <chromium>
//
// Nothing may leave the machine: the browser resolves no host names, its background
// services are off, and every request to another address than the server is aborted.

import { spawn } from "node:child_process";
import { readdirSync } from "node:fs";
import { join, relative } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [serverPath, exportDir, browserPath] = process.argv.slice(2);

function pages(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...pages(path));
    else if (entry.name.endsWith(".html")) out.push("/" + relative(exportDir, path));
  }
  return out.sort();
}

function startServer() {
  const server = spawn(serverPath, [], { stdio: ["pipe", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    server.on("error", reject);
    createInterface({ input: server.stdout }).once("line", (line) => resolve({ server, port: Number(line) }));
  });
}

// The violations a page reports, collected before any of its own scripts run.
const collectViolations = () => {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push(`${event.effectiveDirective}: ${event.blockedURI} ${event.sample}`);
  });
};

async function violations(context, url) {
  const page = await context.newPage();
  await page.goto(url, { waitUntil: "load" });
  await page.waitForTimeout(200); // violation events are queued as tasks after load
  const found = await page.evaluate(() => window.__violations);
  await page.close();
  return found;
}

const { server, port } = await startServer();
const origin = `http://127.0.0.1:${port}`;
const browser = await chromium.launch({
  executablePath: browserPath,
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
let failures = 0;
try {
  const context = await browser.newContext();
  const refused = [];
  await context.route("**/*", (route) => {
    const url = route.request().url();
    if (new URL(url).hostname === "127.0.0.1") return route.continue();
    refused.push(url);
    return route.abort();
  });
  await context.addInitScript(collectViolations);
  for (const key of pages(exportDir)) {
    const route = key === "/index.html" ? "/" : key.replace(/\.html$/, "");
    const clean = await violations(context, origin + route);
    if (clean.length !== 0) {
      failures++;
      console.error(`FAIL ${key}: ${clean.join("; ")}`);
    }
    const altered = await violations(context, `${origin}${route}?alter`);
    if (!altered.some((v) => v.startsWith("script-src"))) {
      failures++;
      console.error(`FAIL ${key}: an altered inline script was not refused`);
    }
    console.log(`${key}: ${clean.length} violations; altered: ${altered.length} refused`);
  }
  if (refused.length !== 0) console.log(`requests kept from leaving the machine: ${refused.join(", ")}`);
} finally {
  await browser.close();
  server.stdin.end();
}
process.exit(failures === 0 ? 0 : 1);
