// The first-run guide on the exported pages with the fake shell.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startPagesHarness, storeOf, until } from "./pages-harness.mjs";

let h;
before(async () => (h = await startPagesHarness()));
after(() => h?.stop());

const heading = (page) => page.locator("h1").first().textContent();
const KEY = { "Auth.json": { apikey: "k-1", user: { token: "k-1" } } };
const FOLDER = { "ImgDirStore.json": { "/pics": { name: "pics", root: "/pics", enableRename: false, createTime: "" } } };

test("the first start goes from the search page to step 1 and stores it", async () => {
  const page = await h.open("/");
  await page.waitForURL("**/guide");
  await page.getByText("1.Guide - Add your apikey", { exact: true }).waitFor();
  await page.getByText("Please finish the guide to proceed").waitFor();
  assert.deepEqual(await storeOf(page, "Guide.json"), { current: "auth" });
  await h.screenshot(page, "guide-first-start");
});

test("Continue on each step: refused without its setting, then onward to the end", async () => {
  const page = await h.open("/guide", { stores: { "Guide.json": { current: "auth" } } });
  const proceed = page.getByRole("button", { name: "Continue" });
  await page.getByText("1.Guide - Add your apikey").waitFor();
  await proceed.click();
  await page.getByText("apikey is empty", { exact: true }).waitFor();
  assert.equal((await storeOf(page, "Guide.json")).current, "auth");

  // A key the service did not accept (here: no service answers) is not stored.
  await page.getByPlaceholder("Enter your API Key").fill("k-typed");
  await page.getByRole("button", { name: "Save API Key" }).click();
  await page.getByRole("status").waitFor();
  await proceed.click();
  await page.getByText("apikey is empty", { exact: true }).waitFor();
  assert.deepEqual(await storeOf(page, "Auth.json"), {});

  // A key saved by the embedded key page lets the step pass.
  await page.evaluate((auth) => Object.assign(window.__fake.stores, auth), KEY);
  await proceed.click();
  await page.getByText("2.Guide - Add your image directory", { exact: true }).waitFor();
  assert.equal(await page.getByText("apikey is empty").count(), 0);

  // The embedded folders page runs its own guide check, which keeps the user here.
  await page.getByRole("button", { name: "Add Directory" }).waitFor();
  await proceed.click();
  await page.getByText("image dirs is empty", { exact: true }).waitFor();
  assert.match(page.url(), /\/guide$/);
  assert.equal((await storeOf(page, "Guide.json")).current, "imgdir");

  await page.evaluate((dirs) => Object.assign(window.__fake.stores, dirs), FOLDER);
  await proceed.click();
  await page.getByText("3.Guide - All done!", { exact: true }).waitFor();
  assert.equal((await storeOf(page, "Guide.json")).current, "finished");
  assert.equal(await proceed.count(), 0);

  await page.getByRole("button", { name: "Start Searching" }).click();
  await page.waitForURL("**/search");
  await page.getByPlaceholder("please input description...").waitFor();
  await h.clean(page);
});

test("a finished guide shows its last step and lets the search page stay", async () => {
  const stores = { "Guide.json": { current: "finished" }, ...KEY, ...FOLDER };
  const guide = await h.open("/guide", { stores });
  await guide.getByText("3.Guide - All done!").waitFor();
  assert.equal(await guide.getByRole("button", { name: "Continue" }).count(), 0);

  const search = await h.open("/search", { stores });
  await search.getByText("No Pictures Found").waitFor();
  assert.match(search.url(), /\/search$/);
});

test("a hand-edited step shows an empty card, Continue does nothing, search sends here", async () => {
  const stores = { "Guide.json": { current: "later" }, ...KEY, ...FOLDER };
  const page = await h.open("/search", { stores });
  await page.waitForURL("**/guide");
  await until(async () => (await heading(page)) === ".Guide - ", "the empty heading");
  await page.getByRole("button", { name: "Continue" }).click();
  await page.waitForTimeout(300);
  assert.equal(await heading(page), ".Guide - ");
  assert.deepEqual(await storeOf(page, "Guide.json"), { current: "later" });
  assert.equal(await page.locator("p.text-red-500").count(), 0);
});
