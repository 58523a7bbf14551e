// The API-key page on the exported pages, its key check answered by the service double
// through the fake shell's HTTP plugin.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { gotoLive, startHarness, startServiceDouble, toastOf, until } from "./harness.mjs";

let h;
const doubles = [];
before(async () => {
  h = await startHarness();
});
after(async () => {
  for (const d of doubles) d.stop();
  await h?.stop();
});

const withDouble = { skip: process.env.ZELVO_SERVICE_DOUBLE ? false : "ZELVO_SERVICE_DOUBLE is not set" };

async function double(args) {
  const d = await startServiceDouble(args);
  doubles.push(d);
  return d.baseUrl;
}

// Types `key` and saves it; the toast that answers. The pages run on a paused clock, so a toast
// stays until closed: one still shown from an earlier save is closed first, so that it cannot
// be taken for the answer.
async function save(page, key) {
  const shown = page.getByRole("status");
  if (await shown.count()) {
    await shown.getByRole("button", { name: "Close" }).click();
    await shown.waitFor({ state: "detached" });
  }
  await page.getByPlaceholder("Enter your API Key").fill(key);
  await page.getByRole("button", { name: "Save API Key" }).click();
  return toastOf(page);
}

test("a wrong key, then a good one; the key is in no message", withDouble, async () => {
  const baseUrl = await double(["--key", "sk-good=tok-good"]);
  const { context, callsOf } = await h.newContext({ base_url: baseUrl });
  const page = await context.newPage();
  const console = [];
  page.on("console", (m) => console.push(m.text()));
  await gotoLive(page, h.origin + "/token", { clock: true });
  assert.equal(await page.getByPlaceholder("Enter your API Key").inputValue(), "");
  // What is typed is masked on the screen.
  assert.equal(await page.getByPlaceholder("Enter your API Key").getAttribute("type"), "password");

  assert.deepEqual(await save(page, "sk-wrong"), { title: "Error", description: "invalid apikey", variant: "destructive" });
  assert.deepEqual(await page.evaluate(() => window.__fake.stores["Auth.json"] ?? {}), {});
  assert.equal(callsOf("after_apikey_set").length, 0);
  await h.screenshot(page, "token-refused");

  const shown = await save(page, "sk-good");
  assert.deepEqual(shown, { title: "Success", description: "API Key saved successfully", variant: "default" });
  await until(() => callsOf("after_apikey_set").length === 1, "after_apikey_set");
  const stored = await page.evaluate(() => window.__fake.stores["Auth.json"] ?? {});
  assert.deepEqual(stored, { apikey: "tok-good", user: { token: "tok-good", name: "test user" } });
  await h.screenshot(page, "token-saved");

  const [first, second] = callsOf("plugin:http|fetch").map((a) => a.clientConfig);
  assert.deepEqual(first, {
    method: "GET",
    url: `${baseUrl}/api/check_apikey/v1`,
    headers: [["Authorization", "Bearer sk-wrong"], ["Content-Type", "application/json"]],
    data: null,
    maxRedirections: null,
    connectTimeout: null,
    proxy: null,
    danger: null,
  });
  assert.equal(second.headers[0][1], "Bearer sk-good");
  assert.deepEqual(callsOf("plugin:http|fetch_read_body").length, 2);
  assert.ok(!console.some((line) => line.includes("sk-good") || line.includes("sk-wrong")), console.join("|"));
  await context.close();
});

test("a 200 answer that is not JSON, and no service at all", withDouble, async () => {
  const baseUrl = await double(["--fault", "badjson"]);
  const { context } = await h.newContext({ base_url: baseUrl });
  const page = await context.newPage();
  await gotoLive(page, h.origin + "/token", { clock: true });
  const shown = await save(page, "sk-any");
  assert.equal(shown.title, "Error");
  assert.match(shown.description, /JSON/);
  assert.deepEqual(await page.evaluate(() => window.__fake.stores["Auth.json"] ?? {}), {});
  await context.close();

  const gone = await h.newContext({ base_url: "http://127.0.0.1:9" });
  const again = await gone.context.newPage();
  await gotoLive(again, h.origin + "/token", { clock: true });
  assert.deepEqual(await save(again, "sk-any"), { title: "Error", description: "Failed to save API Key", variant: "destructive" });
  await gone.context.close();
});

test("the page's texts and the link to obtain a key", async () => {
  const { context, callsOf } = await h.newContext({ base_url: "http://127.0.0.1:9" });
  const page = await context.newPage();
  await gotoLive(page, h.origin + "/token", { clock: true });
  await page.getByRole("link", { name: "Don't have an API key?" }).click();
  assert.deepEqual(callsOf("plugin:opener|open_url"), [{ url: "http://127.0.0.1:9/blog/how-to-get-api-key?ref=zelvo-client" }]);
  await context.close();
});

test("in the guide, a saved key clears the red \"apikey is empty\"", withDouble, async () => {
  const baseUrl = await double(["--key", "sk-good=tok-good"]);
  const { context } = await h.newContext({ base_url: baseUrl, stores: { "Guide.json": { current: "auth" } } });
  const page = await context.newPage();
  await gotoLive(page, h.origin + "/guide", { clock: true });
  await page.getByRole("button", { name: "Continue" }).click();
  const refusal = page.getByText("apikey is empty", { exact: true });
  await refusal.waitFor();

  // A refused key leaves the refusal standing; a saved one takes it away.
  assert.equal((await save(page, "sk-wrong")).title, "Error");
  assert.equal(await refusal.count(), 1);
  assert.equal((await save(page, "sk-good")).title, "Success");
  await refusal.waitFor({ state: "detached" });
  await context.close();
});
