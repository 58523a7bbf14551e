// The frame on the exported pages: menus, in-page navigation, the start-up call, the
// section marker, the theme, the title bar and the About dialog.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { gotoLive, startHarness, until } from "./harness.mjs";

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.stop();
});

const folders = { "Guide.json": { current: "finished" }, "ImgDirStore.json": { "/home/me/photos": { name: "photos", root: "/home/me/photos", enableRename: false, createTime: "2025-07-21T08:15:30.123Z" } } };

async function menuItems(page, title) {
  await page.getByRole("button", { name: title, exact: true }).click();
  const items = await page.getByRole("menu").locator("button").allInnerTexts();
  await page.keyboard.press("Escape");
  return items.map((text) => text.replace("✓", "").trim());
}

test("the menu bar's items, in order", async () => {
  const { context } = await h.newContext();
  const page = await context.newPage();
  await gotoLive(page, h.origin + "/");
  const bar = await page.locator("header.title-bar > button, header.title-bar .menu-trigger").allInnerTexts();
  assert.deepEqual(bar, ["App", "Search", "Directory", "Library", "Theme"]);
  assert.deepEqual(await menuItems(page, "App"), ["Token", "Guide", "Terms of Service", "Privacy", "Close", "About App"]);
  assert.deepEqual(await menuItems(page, "Theme"), ["Light", "Dark", "System"]);
  const logo = page.locator("header.title-bar img").first();
  assert.deepEqual(await logo.evaluate((img) => [img.width, img.height, img.naturalWidth]), [20, 20, 32]);
  await context.close();
});

test("menu navigation stays in the page: the start-up call runs once, again after a reload", async () => {
  const { context, calls, callsOf, refused } = await h.newContext({ stores: folders });
  const page = await context.newPage();
  const routeData = [];
  page.on("request", (r) => r.url().includes(".txt") && routeData.push(new URL(r.url()).pathname));
  await gotoLive(page, h.origin + "/token");
  await until(() => callsOf("plugin:fs|watch").length === 1, "the start-up watch");
  const startups = () => calls.filter((c) => c.command === "plugin:store|values").length;
  assert.equal(startups(), 1);
  assert.equal(await page.evaluate(() => document.body.dataset.section), "token");
  await page.evaluate(() => (window.__sameDocument = true));

  const steps = [
    ["App", "Terms of Service", "/terms", "terms"],
    ["App", "Privacy", "/privacy", "privacy"],
    ["App", "Token", "/token", "token"],
  ];
  for (const [menu, item, path, section] of steps) {
    await page.getByRole("button", { name: menu, exact: true }).click();
    await page.getByRole("menuitem", { name: item, exact: true }).click();
    await page.waitForURL(h.origin + path);
    await until(async () => (await page.evaluate(() => document.body.dataset.section)) === section, section);
  }
  for (const [name, path] of [["Directory", "/imgdir"], ["Library", "/library"], ["Search", "/search"]]) {
    await page.getByRole("button", { name, exact: true }).click();
    await page.waitForURL(h.origin + path);
    await until(async () => (await page.evaluate(() => document.body.dataset.section)) === path.slice(1), path);
  }
  assert.equal(await page.evaluate(() => window.__sameDocument), true, "a menu choice reloaded the page");
  assert.ok(routeData.includes("/terms.txt") && routeData.includes("/imgdir.txt"), `route data: ${routeData}`);
  assert.equal(callsOf("plugin:fs|watch").length, 1);
  const valuesBefore = startups();

  await page.reload();
  await until(() => startups() > valuesBefore, "the start-up call after the reload");
  assert.equal(await page.evaluate(() => window.__sameDocument), undefined);
  await gotoLive(page, h.origin + "/");
  await until(async () => (await page.evaluate(() => document.body.hasAttribute("data-section"))) === false, "no section on /");
  await h.assertClean(page, refused);
  await context.close();
});

test("the theme: a class on the root, kept in local storage across contexts, System follows the OS", async () => {
  const first = await h.newContext({}, { colorScheme: "light" });
  const page = await first.context.newPage();
  await gotoLive(page, h.origin + "/search");
  const rootClass = () => page.evaluate(() => document.documentElement.className);
  assert.match(await rootClass(), /\blight\b/);
  await page.getByRole("button", { name: "Theme", exact: true }).click();
  await page.getByRole("menuitemradio", { name: "Dark" }).click();
  assert.match(await rootClass(), /\bdark\b/);
  assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "dark");
  await h.screenshot(page, "frame-dark");
  const state = await first.context.storageState();
  await first.context.close();

  const second = await h.newContext({}, { colorScheme: "light", storageState: state });
  const again = await second.context.newPage();
  await gotoLive(again, h.origin + "/library");
  assert.match(await again.evaluate(() => document.documentElement.className), /\bdark\b/);
  await again.getByRole("button", { name: "Theme", exact: true }).click();
  assert.equal(await again.getByRole("menuitemradio", { name: "Dark" }).getAttribute("aria-checked"), "true");
  await again.getByRole("menuitemradio", { name: "System" }).click();
  assert.match(await again.evaluate(() => document.documentElement.className), /\blight\b/);
  await again.emulateMedia({ colorScheme: "dark" });
  await until(async () => /\bdark\b/.test(await again.evaluate(() => document.documentElement.className)), "system dark");
  await second.context.close();
});

test("the Windows title bar: 46-pixel buttons, red close under the pointer, maximised state", async () => {
  const { context, callsOf } = await h.newContext({ os_type: "windows" });
  const page = await context.newPage();
  await gotoLive(page, h.origin + "/search");
  const buttons = page.locator('.window-buttons[data-style="windows"] button');
  await buttons.first().waitFor();
  const barHeight = await page.locator("header.title-bar").evaluate((e) => e.getBoundingClientRect().height);
  for (const box of await buttons.evaluateAll((all) => all.map((b) => b.getBoundingClientRect().toJSON()))) {
    assert.equal(box.width, 46);
    assert.equal(box.height, barHeight - 1); // inside the bar's bottom border
  }
  const close = page.getByRole("button", { name: "Close", exact: true }).last();
  await close.hover();
  await until(async () => (await close.evaluate((b) => getComputedStyle(b).backgroundColor)) === "rgb(196, 43, 28)", "red close");
  await h.screenshot(page, "title-bar-windows");

  assert.ok(callsOf("plugin:window|is_maximized").length >= 1);
  await page.getByRole("button", { name: "Maximize" }).click();
  await page.getByRole("button", { name: "Restore" }).waitFor();
  await page.getByRole("button", { name: "Minimize" }).click();
  await close.click();
  assert.deepEqual(callsOf("plugin:window|minimize").length, 1);
  assert.deepEqual(callsOf("plugin:window|close").length, 1);

  // Pressing on a menu title does not drag; the bar's empty part drags, a double click toggles.
  await page.getByRole("button", { name: "Search", exact: true }).dispatchEvent("mousedown", { button: 0, detail: 1 });
  assert.equal(callsOf("plugin:window|start_dragging").length, 0);
  const spare = page.locator("header.title-bar > div[data-zelvo-drag-region]");
  await spare.dispatchEvent("mousedown", { button: 0, detail: 1 });
  await spare.dispatchEvent("mousedown", { button: 0, detail: 2 });
  await until(() => callsOf("plugin:window|internal_toggle_maximize").length === 1, "the double click");
  assert.equal(callsOf("plugin:window|start_dragging").length, 1);
  await page.getByRole("button", { name: "Maximize" }).waitFor(); // toggled back through the resize event
  await context.close();
});

test("macOS and Linux get circular buttons, macOS at the left end", async () => {
  for (const [os, left] of [["macos", true], ["linux", false]]) {
    const { context } = await h.newContext({ os_type: os });
    const page = await context.newPage();
    await gotoLive(page, h.origin + "/search");
    const group = page.locator(`.window-buttons[data-style="${os}"]`);
    await group.waitFor();
    const x = await group.evaluate((e) => e.getBoundingClientRect().x);
    assert.equal(x < 100, left, os);
    const radius = await group.locator("button").first().evaluate((b) => getComputedStyle(b).borderRadius);
    assert.equal(radius, "9999px");
    await context.close();
  }
});

test("About App: empty name and version, the update message, App menu Close", async () => {
  const { context, callsOf } = await h.newContext();
  const page = await context.newPage();
  await gotoLive(page, h.origin + "/search");
  await page.getByRole("button", { name: "App", exact: true }).click();
  await page.getByRole("menuitem", { name: "About App" }).click();
  const about = page.getByRole("dialog", { name: "About" });
  assert.equal(await about.getByTestId("about-name").innerText(), "");
  assert.equal(await about.getByTestId("about-version").innerText(), "");
  assert.equal(await about.getByTestId("about-shell-version").innerText(), "");
  await about.getByRole("button", { name: "Check for Updates" }).click();
  assert.equal(await about.getByTestId("about-update").innerText(), "You have the latest version.");
  await h.screenshot(page, "about-dialog");
  await about.getByRole("link", { name: "release notes" }).click();
  assert.equal(callsOf("plugin:shell|open").length, 1);
  await about.getByRole("button", { name: "Close" }).click();
  await about.waitFor({ state: "detached" });

  await page.getByRole("button", { name: "App", exact: true }).click();
  await page.getByRole("menuitem", { name: "Close" }).click();
  assert.deepEqual(callsOf("plugin:window|close"), [{ label: "main" }]);
  await context.close();
});
