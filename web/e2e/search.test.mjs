// The search page on the exported pages with the fake shell.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { callsOf, startPagesHarness, toastOf, until } from "./pages-harness.mjs";

let h;
before(async () => (h = await startPagesHarness()));
after(() => h?.stop());

const FINISHED = { "Guide.json": { current: "finished" } };
const FOLDERS = {
  ...FINISHED,
  "ImgDirStore.json": { "/pics": { name: "pics", root: "/pics", enableRename: false, createTime: "" } },
};

const hit = (name, desc, score, path = `/pics/sub/${name}`) => ({
  id: "0".repeat(32),
  name,
  path,
  root: "/pics",
  thumbnail: `/home/u/.zelvo/thumbnails/ab/${name}`,
  idxed: true,
  desc,
  score,
});

// Search answers that the test releases: __answer(i, results) or __refuse(i, text).
const HELD_SEARCHES = `
  window.__held = [];
  __fake.commands.search = () => new Promise((resolve, reject) => window.__held.push({ resolve, reject }));
  window.__answer = (i, results) => window.__held[i].resolve(results);
  window.__refuse = (i, text) => window.__held[i].reject(text);
`;

const box = (page) => page.getByPlaceholder("please input description...");
const cards = (page) => page.locator('[data-testid="result-card"]');
const cardNames = (page) => cards(page).evaluateAll((all) => all.map((c) => c.querySelector("img").alt));
const searchFor = async (page, keyword) => {
  await box(page).fill(keyword);
  await page.getByRole("main").getByRole("button", { name: "Search", exact: true }).click();
};
const held = (page, n) => until(async () => (await page.evaluate(() => window.__held.length)) === n, `${n} searches`);

test("without a stored folder only the link to the folders page is shown", async () => {
  const page = await h.open("/search", { stores: FINISHED, commands: { search: [hit("a.png", "x", 0.1)] } });
  const link = page.getByRole("link", { name: "You need to set Image Directory first" });
  await link.waitFor();
  assert.equal(await link.getAttribute("href"), "/imgdir");
  await searchFor(page, "kite");
  await page.waitForTimeout(200);
  assert.equal(await page.getByText("No Pictures Found").count(), 0);
  assert.equal(await cards(page).count(), 0);
  await link.click();
  await page.waitForURL("**/imgdir");
});

test("a search sends the keyword as typed and shows one card per result", async () => {
  const results = [hit("a.png", "a red kite", 0.25), hit("b.png", null, null)];
  const page = await h.open("/search", { stores: FOLDERS, commands: { search: results } });
  await page.getByText("No Pictures Found", { exact: true }).waitFor();

  await box(page).fill("   ");
  await box(page).press("Enter");
  await page.waitForTimeout(200);
  assert.deepEqual(await callsOf(page, "search"), []);

  await box(page).fill("  red kite ");
  await box(page).press("Enter");
  await until(async () => (await cards(page).count()) === 2, "two cards");
  assert.deepEqual(await callsOf(page, "search"), [{ model: { keyword: "  red kite ", top: 12 } }]);
  const seen = await cards(page).evaluateAll((all) =>
    all.map((c) => ({
      alt: c.querySelector("img").alt,
      src: c.querySelector("img").getAttribute("src"),
      text: [...c.querySelectorAll("p")].map((p) => p.textContent),
    })),
  );
  assert.deepEqual(seen, [
    {
      alt: "a.png",
      src: "asset://localhost/" + encodeURIComponent("/home/u/.zelvo/thumbnails/ab/a.png"),
      text: ["a.png", "a red kite | 0.25"],
    },
    {
      alt: "b.png",
      src: "asset://localhost/" + encodeURIComponent("/home/u/.zelvo/thumbnails/ab/b.png"),
      text: ["b.png", " | "],
    },
  ]);
  await h.screenshot(page, "search-results");
  await h.clean(page);

  // A keyword of spaces empties the results.
  await searchFor(page, " ");
  await page.getByText("No Pictures Found", { exact: true }).waitFor();
  assert.equal((await callsOf(page, "search")).length, 1);
});

test("the grid widens from 2 to 5 columns", async () => {
  const results = Array.from({ length: 6 }, (_, i) => hit(`p${i}.png`, "d", i));
  const page = await h.open("/search", { stores: FOLDERS, commands: { search: results } });
  await searchFor(page, "p");
  await until(async () => (await cards(page).count()) === 6, "six cards");
  const columns = [];
  for (const width of [500, 800, 1100, 1400]) {
    await page.setViewportSize({ width, height: 800 });
    columns.push(
      await cards(page)
        .first()
        .evaluate((c) => getComputedStyle(c.parentElement).gridTemplateColumns.split(" ").length),
    );
  }
  assert.deepEqual(columns, [2, 3, 4, 5]);
});

test("a failed search shows its text above the previous cards, without a notification", async () => {
  const page = await h.open("/search", { stores: FOLDERS }, HELD_SEARCHES);
  await searchFor(page, "kite");
  await held(page, 1);
  await page.getByText("Searching...", { exact: true }).waitFor();
  await page.evaluate((r) => window.__answer(0, r), [hit("a.png", "kite", 0.5)]);
  await until(async () => (await cards(page).count()) === 1, "one card");

  await searchFor(page, "dog");
  await held(page, 2);
  await page.evaluate(() => window.__refuse(1, "Authentication error: server not ready"));
  await page.getByText("Authentication error: server not ready", { exact: true }).waitFor();
  assert.deepEqual(await cardNames(page), ["a.png"]);
  assert.equal(await page.getByRole("status").count(), 0);

  // The next search clears the text.
  await searchFor(page, "cat");
  await held(page, 3);
  assert.equal(await page.getByText("Authentication error: server not ready").count(), 0);
});

for (const order of [
  [1, 0],
  [0, 1],
]) {
  test(`two overlapping searches answered in the order ${order}: the later search is shown`, async () => {
    const page = await h.open("/search", { stores: FOLDERS }, HELD_SEARCHES);
    await searchFor(page, "cat");
    await searchFor(page, "dog");
    await held(page, 2);
    const answers = [[hit("cat.png", "a cat", 0.1)], [hit("dog.png", "a dog", 0.2), hit("dog2.png", "b dog", 0.3)]];
    for (const i of order) {
      await page.evaluate(([n, r]) => window.__answer(n, r), [i, answers[i]]);
      if (i === 0 && order[0] === 0) {
        // The later search still runs.
        await page.waitForTimeout(200);
        assert.equal(await page.getByText("Searching...", { exact: true }).count(), 1);
        assert.equal(await cards(page).count(), 0);
      }
    }
    await until(async () => (await cards(page).count()) === 2, "the later answer");
    await page.waitForTimeout(200);
    assert.deepEqual(await cardNames(page), ["dog.png", "dog2.png"]);
  });
}

const REFUSE_EMPTY_PATH = `
  const inner = __ZELVO__.invoke;
  __ZELVO__.invoke = (command, args) => {
    const answer = inner(command, args);
    return command === "plugin:opener|open_path" && args.path === ""
      ? answer.then(() => Promise.reject("Failed to open path: No such file or directory"))
      : answer;
  };
`;

for (const [separator, path, folder] of [
  ["/", "/pics/sub/a.png", "/pics/sub"],
  ["\\", "C:\\Photos\\2024\\a.png", "C:\\Photos\\2024"],
]) {
  test(`Open and Open Directory with the separator ${separator}`, async () => {
    const page = await h.open("/search", {
      stores: FOLDERS,
      separator,
      commands: { search: [hit("a.png", "d", 1, path)] },
    });
    await searchFor(page, "a");
    await cards(page).first().waitFor();
    for (const item of ["Open", "Open Directory"]) {
      await cards(page).first().click({ button: "right" });
      await page.getByRole("menuitem", { name: item, exact: true }).click();
    }
    await until(async () => (await callsOf(page, "plugin:opener|open_path")).length === 2, "two opens");
    assert.deepEqual(await callsOf(page, "plugin:opener|open_path"), [{ path }, { path: folder }]);
    assert.equal(await page.getByRole("menu").count(), 0);
  });
}

test("Open Directory of a path without a separator fails with an Error notification", async () => {
  const page = await h.open(
    "/search",
    { stores: FOLDERS, commands: { search: [hit("a.png", "d", 1, "a.png")] } },
    REFUSE_EMPTY_PATH,
    { clock: true },
  );
  await searchFor(page, "a");
  await cards(page).first().click({ button: "right" });
  await page.getByRole("menuitem", { name: "Open Directory" }).click();
  assert.deepEqual(await toastOf(page), {
    title: "Error",
    description: "Failed to open path: No such file or directory",
    variant: "destructive",
  });
  assert.deepEqual(await callsOf(page, "plugin:opener|open_path"), [{ path: "" }]);
});

test("an address that no page knows shows the search page; /404 the not-found page", async () => {
  const page = await h.open("/no/such/page", { stores: FOLDERS });
  await page.getByText("No Pictures Found", { exact: true }).waitFor();
  await box(page).waitFor();

  const missing = await h.open("/404", { stores: FOLDERS });
  await missing.getByText("This page could not be found.", { exact: true }).waitFor();
  assert.equal(await missing.title(), "404: This page could not be found.");
  assert.equal(await missing.locator("h1", { hasText: "404" }).count(), 1);
});

test("cards are reached with Tab and open with Enter or a double click; Ctrl+K and / go to the box", async () => {
  const results = [hit("a.png", "d", 1, "/pics/a.png"), hit("b.png", "d", 2, "/pics/b.png")];
  const page = await h.open("/search", { stores: FOLDERS, commands: { search: results } });
  await searchFor(page, "a");
  await until(async () => (await cards(page).count()) === 2, "two cards");

  // From the search box, Tab passes the button and reaches the first card, then the second.
  await box(page).focus();
  const focusedCard = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? null);
  for (let i = 0; i < 5 && (await focusedCard()) !== "a.png"; ++i) await page.keyboard.press("Tab");
  assert.equal(await focusedCard(), "a.png");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Tab");
  assert.equal(await focusedCard(), "b.png");
  await cards(page).nth(1).dblclick();
  await until(async () => (await callsOf(page, "plugin:opener|open_path")).length === 2, "two opens");
  assert.deepEqual(await callsOf(page, "plugin:opener|open_path"), [{ path: "/pics/a.png" }, { path: "/pics/b.png" }]);

  // The menu key opens the card's menu at the card, its first item focused.
  await cards(page).first().focus();
  await page.keyboard.press("Shift+F10");
  await page.getByRole("menu").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Open");
  await page.keyboard.press("Escape");
  await page.getByRole("menu").waitFor({ state: "detached" });

  const boxFocused = () => page.evaluate(() => document.activeElement?.id === "keyword");
  for (const shortcut of ["Control+k", "/"]) {
    await cards(page).first().focus();
    await page.keyboard.press(shortcut);
    assert.equal(await boxFocused(), true, shortcut);
  }
  // In the box itself "/" is a character of the description.
  await box(page).fill("a");
  await page.keyboard.press("/");
  assert.equal(await box(page).inputValue(), "a/");
});

test("a pasted page of text is cut to the longest description, and the page says so", async () => {
  const page = await h.open("/search", { stores: FOLDERS, commands: { search: [] } });
  await box(page).waitFor();
  assert.equal(await page.getByTestId("keyword-limit").count(), 0);
  await box(page).fill("x".repeat(20_000));
  assert.equal((await box(page).inputValue()).length, 500);
  assert.equal(await page.getByTestId("keyword-limit").innerText(), "A description holds at most 500 characters.");
  await box(page).press("Enter");
  await until(async () => (await callsOf(page, "search")).length === 1, "the search");
  assert.equal((await callsOf(page, "search"))[0].model.keyword.length, 500);

  // Refused by the native side all the same (a longer text sent by other means): in words.
  await page.evaluate(() => {
    window.__fake.commands.search = () => Promise.reject("Internal error: description too long");
  });
  await box(page).press("Enter");
  await page.getByTestId("error-words").waitFor();
  assert.equal(
    await page.getByTestId("error-words").innerText(),
    "The description is too long. Describe the picture in at most 500 characters.",
  );
});

// WCAG contrast of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const luminance = (text) => {
    const [r, g, bl] = text.match(/\d+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

test("in the dark theme a thumbnail has a backdrop that black and white pictures stand out on", async () => {
  const page = await h.open("/search", { stores: FOLDERS, commands: { search: [hit("icon.png", "d", 1)] } }, "", {
    colorScheme: "dark",
  });
  await page.evaluate(() => localStorage.setItem("theme", "dark"));
  await page.reload();
  await searchFor(page, "icon");
  await cards(page).first().waitFor();
  const seen = await cards(page)
    .first()
    .evaluate((card) => {
      const backdrop = card.querySelector("img").parentElement;
      const checker = getComputedStyle(backdrop).backgroundImage;
      return {
        dark: document.documentElement.classList.contains("dark"),
        colour: getComputedStyle(backdrop).backgroundColor,
        checker: checker.match(/rgb\(\d+, \d+, \d+\)/g) ?? [],
      };
    });
  assert.equal(seen.dark, true);
  assert.ok(seen.checker.length >= 2, JSON.stringify(seen));
  for (const colour of [seen.colour, ...seen.checker]) {
    assert.ok(contrast(colour, "rgb(0, 0, 0)") >= 3, `${colour} against black`);
    assert.ok(contrast(colour, "rgb(255, 255, 255)") >= 3, `${colour} against white`);
  }
  await h.screenshot(page, "search-dark-backdrop");
});
