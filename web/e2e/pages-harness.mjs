// What the tests of the guide, library, search and static pages add to the shared
// harness: one call that opens a route in a fresh context, and readers of the fake shell.
//
//   const h = await startPagesHarness();
//   const page = await h.open("/search", { stores, commands }, "extra init script");
//   ...
//   await h.clean(page);                     // no policy violation, nothing off the machine
//   await h.stop();

import { gotoLive, startHarness, toastOf, until } from "./harness.mjs";

export { toastOf, until };

export async function startPagesHarness() {
  const h = await startHarness();

  // A fresh context (so settings kept in sessionStorage start afresh) with the fake shell
  // configured by `config` (JSON only); `script` runs after it, before the page's own
  // scripts, for commands that need functions (`__fake.commands.x = …`). `options` go to
  // the browser context; `clock` as for `gotoLive`.
  const refusedOf = new WeakMap();
  async function open(route, config = {}, script = "", { clock = false, ...options } = {}) {
    const { context, refused } = await h.newContext(config, options);
    if (script) await context.addInitScript({ content: script });
    const page = await context.newPage();
    await gotoLive(page, h.origin + route, { clock });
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
