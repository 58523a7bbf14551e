// What the tests of the guide, library, search and static pages add to the shared
// harness: one call that opens a route in a fresh context, and readers of the fake shell.
//
//   const h = await startPagesHarness();
//   const page = await h.open("/search", { stores, commands }, "extra init script");
//   ...
//   await h.clean(page);                     // no policy violation, nothing off the machine
//   await h.stop();

import { startHarness, until } from "./harness.mjs";

export { until };

export async function startPagesHarness() {
  const h = await startHarness();

  // A fresh context (so settings kept in sessionStorage start afresh) with the fake shell
  // configured by `config` (JSON only); `script` runs after it, before the page's own
  // scripts, for commands that need functions (`__fake.commands.x = …`). `options` go to
  // the browser context; `clock: true` installs a fake clock, paused once the page is live and
  // then moved only by `page.clock.runFor`.
  const refusedOf = new WeakMap();
  async function open(route, config = {}, script = "", { clock = false, ...options } = {}) {
    const { context, refused } = await h.newContext(config, options);
    if (script) await context.addInitScript({ content: script });
    const page = await context.newPage();
    if (clock) await page.clock.install();
    await page.goto(h.origin + route);
    // The frame calls the shell as soon as the page is live; a click before that would
    // reach the prerendered page without its handlers.
    await until(() => page.evaluate(() => window.__fake.calls.length > 0), `${route} to start`);
    // The installed clock runs with real time until it is paused.
    if (clock) await page.clock.pauseAt(Date.now() + 60_000);
    refusedOf.set(page, refused);
    return page;
  }

  // Fails when the page broke its security policy or asked for anything off the machine.
  // Thumbnails are asset-protocol URLs, which the shell answers itself (here: nobody).
  const clean = (page) =>
    h.assertClean(page, refusedOf.get(page).filter((url) => !url.startsWith("asset://localhost/")));

  return { ...h, open, clean };
}

// The fake shell's record of calls to `command` in this page load, oldest first.
export function callsOf(page, command) {
  return page.evaluate((name) => window.__fake.callsOf(name), command);
}

export function storeOf(page, name) {
  return page.evaluate((file) => window.__fake.stores[file] ?? {}, name);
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
