// The terms, privacy, sign-in and not-found pages on the exported pages.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { startPagesHarness, until } from "./pages-harness.mjs";

let h;
before(async () => (h = await startPagesHarness()));
after(() => h?.stop());

const headings = (page) => page.locator("main h2").allTextContents();
const backLink = (page) => page.getByRole("link", { name: "← Back to Auth" });

for (const [route, title, first, last] of [
  ["/terms", "Terms of Service", "1. Acceptance of Terms", "7. Contact Us"],
  ["/privacy", "Privacy Policy", "1. Information We Collect", "7. Contact Us"],
]) {
  test(`${route} with and without from=auth`, async () => {
    const plain = await h.open(route);
    await plain.getByRole("heading", { name: title, level: 1 }).waitFor();
    const sections = await headings(plain);
    assert.equal(sections.length, 7);
    assert.equal(sections[0], first);
    assert.equal(sections[6], last);
    assert.equal(await backLink(plain).count(), 0);

    const fromAuth = await h.open(`${route}?from=auth`);
    await backLink(fromAuth).waitFor();
    assert.equal(await backLink(fromAuth).getAttribute("href"), "/auth");
    await h.clean(fromAuth);
    const other = await h.open(`${route}?from=guide`);
    await other.getByRole("heading", { name: title, level: 1 }).waitFor();
    await other.waitForTimeout(200);
    assert.equal(await backLink(other).count(), 0);

    await backLink(fromAuth).click();
    await fromAuth.waitForURL("**/auth");
    await fromAuth.getByText("Create an account").waitFor();
  });
}

test("the terms' texts", async () => {
  const page = await h.open("/terms");
  for (const text of [
    "You must not use this service for any illegal activities",
    "You must not upload or share content that infringes others' rights",
    "You are responsible for protecting your account information",
  ]) {
    await page.getByRole("listitem").getByText(text, { exact: true }).waitFor();
  }
  await page.getByText("We do not guarantee uninterrupted or error-free service.").waitFor();
});

test("the sign-in form stays disabled for three seconds and sends nothing", async () => {
  const page = await h.open("/auth", {}, "", { clock: true });
  assert.equal(await page.title(), "Authentication");
  assert.equal(await page.getByRole("link", { name: "Login" }).getAttribute("href"), "/auth");
  assert.equal(await page.getByRole("link", { name: "Terms of Service" }).getAttribute("href"), "/terms?from=auth");
  assert.equal(await page.getByRole("link", { name: "Privacy Policy" }).getAttribute("href"), "/privacy?from=auth");

  const email = page.getByPlaceholder("name@example.com");
  const submit = page.getByRole("button", { name: "Sign In with Email" });
  const other = page.getByRole("button", { name: "GitHub" });
  await email.fill("someone@example.com");
  const all = async (state) => {
    for (const control of [email, submit, other]) if ((await control.isDisabled()) !== state) return false;
    return true;
  };
  await submit.click();
  // The page's clock stands still until the test moves it.
  await until(() => all(true), "the form disabled");
  await h.screenshot(page, "sign-in-busy");
  await page.clock.runFor(2900);
  await page.waitForTimeout(100);
  assert.equal(await all(true), true);
  await page.clock.runFor(200);
  await until(() => all(false), "the form enabled again");

  const commands = await page.evaluate(() => window.__fake.calls.map((c) => c.command));
  assert.deepEqual(
    commands.filter((c) => !c.startsWith("plugin:") || /^plugin:(http|store\|set)/.test(c)),
    [],
  );
});

for (const [scheme, color, background] of [
  ["light", "rgb(0, 0, 0)", "rgb(255, 255, 255)"],
  ["dark", "rgb(255, 255, 255)", "rgb(0, 0, 0)"],
]) {
  test(`the not-found page in the ${scheme} colour scheme`, async () => {
    const page = await h.open("/404", {}, "", { colorScheme: scheme });
    const text = page.getByText("This page could not be found.", { exact: true });
    await text.waitFor();
    assert.equal(await page.title(), "404: This page could not be found.");
    const colours = await text.evaluate((el) => {
      const box = el.closest("div.min-h-full") ?? el.parentElement.parentElement;
      return [getComputedStyle(box).color, getComputedStyle(box).backgroundColor];
    });
    assert.deepEqual(colours, [color, background]);
    await h.clean(page);
  });
}
