// The library page on the exported pages with the fake shell.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { callsOf, startPagesHarness, toastOf, until } from "./pages-harness.mjs";

let h;
before(async () => (h = await startPagesHarness()));
after(() => h?.stop());

const row = (name, idxed, desc) => ({
  id: "0".repeat(32),
  name,
  path: `/pics/${name}`,
  root: "/pics",
  thumbnail: `/home/u/.zelvo/thumbnails/ab/${name}`,
  idxed,
  desc,
  score: null,
});

// No guide is stored in any case below: the library does not send the user to the guide.
test("an empty table shows No Content and sends nothing else", async () => {
  const page = await h.open("/library", { commands: { show_all: [] } });
  await page.getByText("Image Library", { exact: true }).waitFor();
  await page.getByText("No Content", { exact: true }).waitFor();
  await until(async () => (await callsOf(page, "show_all")).length === 1, "show_all");
  assert.deepEqual(await callsOf(page, "show_all"), [{}]);
  const own = (await page.evaluate(() => window.__fake.calls.map((c) => c.command))).filter(
    (c) => !c.startsWith("plugin:"),
  );
  assert.deepEqual(own, ["show_all"]);
  assert.match(page.url(), /\/library$/);
});

test("every row with its thumbnail, description, badge and path", async () => {
  const rows = [row("a.png", true, "a red kite"), row("b.jpg", false, null), row("c.webp", true, "")];
  const page = await h.open("/library", { commands: { show_all: rows } });
  const items = page.locator("li[title]");
  await until(async () => (await items.count()) === 3, "three rows");
  const seen = await items.evaluateAll((lis) =>
    lis.map((li) => ({
      title: li.getAttribute("title"),
      alt: li.querySelector("img").alt,
      src: li.querySelector("img").getAttribute("src"),
      text: [...li.querySelectorAll("p, span")].map((e) => e.textContent),
    })),
  );
  assert.deepEqual(seen, [
    {
      title: "/pics/a.png",
      alt: "a.png",
      src: "asset://localhost/" + encodeURIComponent("/home/u/.zelvo/thumbnails/ab/a.png"),
      text: ["a.png", "a red kite", "indexed"],
    },
    {
      title: "/pics/b.jpg",
      alt: "b.jpg",
      src: "asset://localhost/" + encodeURIComponent("/home/u/.zelvo/thumbnails/ab/b.jpg"),
      text: ["b.jpg", "No description", "None Indexed"],
    },
    {
      title: "/pics/c.webp",
      alt: "c.webp",
      src: "asset://localhost/" + encodeURIComponent("/home/u/.zelvo/thumbnails/ab/c.webp"),
      text: ["c.webp", "No description", "indexed"],
    },
  ]);
  assert.equal(await page.getByText("No Content").count(), 0);
  await h.screenshot(page, "library-rows");
  await h.clean(page);
});

test("a failed listing shows the error notification and No Content", async () => {
  const page = await h.open(
    "/library",
    {},
    `__fake.commands.show_all = () => Promise.reject("Internal error: table is gone");`,
    { clock: true },
  );
  assert.deepEqual(await toastOf(page), {
    title: "error",
    description: "Internal error: table is gone",
    variant: "destructive",
  });
  await page.getByText("No Content", { exact: true }).waitFor();
});

// A long text without blanks (a path, an engine message) wraps inside the toast instead of
// running off the window; a very long one scrolls inside it.
test("a toast wraps a long text and keeps inside the window", async () => {
  const long = "/home/u/" + "a".repeat(3000) + ".png";
  const page = await h.open("/library", {}, `__fake.commands.show_all = () => Promise.reject(${JSON.stringify(long)});`, {
    clock: true,
  });
  assert.equal((await toastOf(page)).description, long);
  const box = await page.getByRole("status").evaluate((el) => {
    const d = el.querySelector(".toast-description");
    const r = el.getBoundingClientRect();
    return { right: r.right, width: innerWidth, overflowX: d.scrollWidth > d.clientWidth, height: d.clientHeight, scroll: d.scrollHeight };
  });
  assert.ok(box.right <= box.width, JSON.stringify(box));
  assert.equal(box.overflowX, false);
  assert.ok(box.height <= 192 && box.scroll > box.height, JSON.stringify(box));
});

test("the empty library says where pictures come from", async () => {
  const page = await h.open("/library", { commands: { show_all: [] } });
  await page.getByTestId("empty-state").waitFor();
  assert.equal(
    (await page.getByTestId("empty-state").innerText()).replace(/\s+/g, " "),
    "No Content Pictures appear here once a folder is added on the Directory page and indexed.",
  );
  assert.equal(await page.getByRole("link", { name: "Directory" }).getAttribute("href"), "/imgdir");
});
