// The image folders page on the exported pages with the fake shell: its texts, the folder
// picker, the add rule, removal without confirmation, and the watcher it starts.

import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { gotoLive, startHarness, toastOf, until } from "./harness.mjs";

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.stop();
});

const toastText = async (page) => {
  const { title, description } = await toastOf(page);
  return [title, description ?? ""];
};
const expectToast = async (page, title, description) => {
  await until(async () => {
    const [t, d] = await toastText(page);
    return t === title && d === description;
  }, `toast ${title} / ${description}`).catch(async (e) => {
    throw new Error(`${e.message}; shown: ${await toastText(page)}`);
  });
};
// The folders page sends the user to the first-run guide until it is finished.
const GUIDE_DONE = { "Guide.json": { current: "finished" } };
const storeOf = (page) => page.evaluate(() => window.__fake.stores["ImgDirStore.json"] ?? {});

test("adding and removing folders", async () => {
  const { context, callsOf, refused } = await h.newContext({ stores: GUIDE_DONE });
  const page = await context.newPage();
  await gotoLive(page, h.origin + "/imgdir");
  const headers = await page.locator("thead th").allInnerTexts();
  assert.deepEqual(headers, ["Name", "Path", "Allow Rename", "Actions"]);

  await page.evaluate(() => (window.__fake.dialog = "/home/me/photos"));
  await page.getByRole("button", { name: "Add Directory" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("Add New Directory", { exact: true }).waitFor();
  await dialog.getByText("Select a directory to add to your image library", { exact: true }).waitFor();
  const path = dialog.getByPlaceholder("Directory path");
  const name = dialog.getByPlaceholder("Directory name");
  assert.equal(await path.getAttribute("readonly"), "");
  await dialog.getByRole("button", { name: "Select" }).click();
  await until(async () => (await path.inputValue()) === "/home/me/photos", "the picked path");
  assert.equal(await name.inputValue(), "photos");
  assert.deepEqual(callsOf("plugin:dialog|open"), [{ options: { title: "Select directory", multiple: false, directory: true } }]);
  await dialog.getByLabel("Allow renaming files in this directory").check();
  await h.screenshot(page, "imgdir-add-dialog");
  await dialog.getByRole("button", { name: "Add Directory" }).click();
  await expectToast(page, "Success", "Image directory added successfully");
  await dialog.waitFor({ state: "detached" });

  const row = page.locator("tbody tr");
  assert.deepEqual(await row.locator("td").allInnerTexts().then((t) => t.slice(0, 2)), ["photos", "/home/me/photos"]);
  assert.equal(await row.getByRole("checkbox").isChecked(), true);
  assert.equal(await row.getByRole("checkbox").isDisabled(), true);
  const stored = (await storeOf(page))["/home/me/photos"];
  assert.deepEqual({ ...stored, createTime: undefined }, { name: "photos", root: "/home/me/photos", enableRename: true, createTime: undefined });
  assert.match(stored.createTime, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual(callsOf("after_add_imgdir"), [{ root: "/home/me/photos", rename: true }]);
  await until(() => callsOf("plugin:fs|watch").length === 1, "the new folder's watch");
  assert.deepEqual(callsOf("plugin:fs|watch")[0].options, { delayMs: 500, recursive: true });

  // A folder inside a stored one is refused; the dialog stays open.
  await page.evaluate(() => (window.__fake.dialog = "/home/me/photos/2024"));
  await page.getByRole("button", { name: "Add Directory" }).click();
  await dialog.getByRole("button", { name: "Select" }).click();
  await until(async () => (await path.inputValue()) === "/home/me/photos/2024", "the second pick");
  await dialog.getByRole("button", { name: "Add Directory" }).click();
  await expectToast(page, "Failed", "Imgdirs already contains a directory that is a parent or child of the specified directory");
  assert.equal(await dialog.isVisible(), true);
  assert.equal(Object.keys(await storeOf(page)).length, 1);
  await h.screenshot(page, "imgdir-refused");
  await dialog.getByRole("button", { name: "Close dialog" }).click();

  // Removal needs no confirmation and stops the folder's watcher.
  await h.screenshot(page, "imgdir-list");
  await page.getByRole("button", { name: "Remove" }).click();
  await expectToast(page, "Success", "Image directory removed successfully");
  assert.equal(await page.locator("tbody tr").count(), 0);
  assert.deepEqual(callsOf("after_remove_imgdir"), [{ root: "/home/me/photos" }]);
  assert.equal(callsOf("plugin:fs|unwatch").length, 1);
  await h.assertClean(page, refused);
  await context.close();
});

test("the picker: a root folder leaves the name empty, a cancel changes nothing, a failure is shown", async () => {
  const { context } = await h.newContext({ dialog: "/", stores: GUIDE_DONE });
  const page = await context.newPage();
  await gotoLive(page, h.origin + "/imgdir", { clock: true });
  await page.getByRole("button", { name: "Add Directory" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Select" }).click();
  await until(async () => (await dialog.getByPlaceholder("Directory path").inputValue()) === "/", "the root pick");
  assert.equal(await dialog.getByPlaceholder("Directory name").inputValue(), "");
  await dialog.getByRole("button", { name: "Add Directory" }).click();
  await expectToast(page, "Incomplete input", "Please fill in directory name and path");

  await page.evaluate(() => (window.__fake.dialog = null));
  await dialog.getByRole("button", { name: "Select" }).click();
  await page.waitForTimeout(100);
  assert.equal(await dialog.getByPlaceholder("Directory path").inputValue(), "/");

  await page.evaluate(() => (window.__fake.dialog = { error: "dialog unavailable" }));
  await dialog.getByRole("button", { name: "Select" }).click();
  await expectToast(page, "Selection failed", "dialog unavailable");
  assert.equal(await page.getByRole("status").count(), 1, "the new toast replaces the old one");
  await page.getByRole("status").getByRole("button", { name: "Close" }).click();
  await page.getByRole("status").waitFor({ state: "detached" });

  // A swipe to the right closes a toast too.
  await dialog.getByRole("button", { name: "Add Directory" }).click();
  const toast = page.getByRole("status");
  const box = await toast.boundingBox();
  await page.mouse.move(box.x + 20, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 200, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  await toast.waitFor({ state: "detached" });

  // Each opening starts from an empty form.
  await dialog.getByRole("button", { name: "Close dialog" }).click();
  await page.getByRole("button", { name: "Add Directory" }).click();
  assert.equal(await dialog.getByPlaceholder("Directory path").inputValue(), "");
  assert.equal(await dialog.getByLabel("Allow renaming files in this directory").isChecked(), false);
  await context.close();
});

test("a stored folder is watched at start-up and its file events become commands", async () => {
  const root = "/home/me/photos";
  const { context, callsOf } = await h.newContext({
    stores: { ...GUIDE_DONE, "ImgDirStore.json": { [root]: { name: "photos", root, enableRename: false, createTime: "2025-07-21T08:15:30.123Z" } } },
  });
  const page = await context.newPage();
  const notes = [];
  page.on("console", (m) => typeof m.text() === "string" && notes.push(m.text()));
  await gotoLive(page, h.origin + "/imgdir");
  await until(() => callsOf("plugin:fs|watch").length === 1, "the start-up watch");
  await until(() => notes.includes(`watching ${root} success`), "the watching note");
  await page.evaluate((r) => {
    window.__fake.emitFs(r, { type: { modify: { kind: "rename", mode: "both" } }, paths: [`${r}/a.jpg`, `${r}/b.jpg`], attrs: {} });
    window.__fake.emitFs(r, { type: { remove: { kind: "file" } }, paths: [`${r}/c.jpg`], attrs: {} });
  }, root);
  await until(() => callsOf("delete").length === 1, "the delete");
  assert.deepEqual(callsOf("rename"), [{ model: { old: `${root}/a.jpg`, new: `${root}/b.jpg` } }]);
  assert.deepEqual(callsOf("delete"), [{ path: `${root}/c.jpg` }]);
  assert.ok(notes.includes("modify rename") && notes.includes("remove file"), notes.join("|"));
  await context.close();
});

test("failures of the store are shown with their message, or Unknown error", async () => {
  const root = "/home/me/photos";
  const stores = { ...GUIDE_DONE, "ImgDirStore.json": { [root]: { name: "photos", root, enableRename: false, createTime: "2025-07-21T08:15:30.123Z" } } };
  const { context } = await h.newContext({ stores, failures: { "plugin:store|values": "store unreadable" } });
  const page = await context.newPage();
  await gotoLive(page, h.origin + "/imgdir", { clock: true });
  await expectToast(page, "Failed to load", "store unreadable");

  await context.close();

  const second = await h.newContext({ stores, failures: { "plugin:store|delete": "" } });
  const page2 = await second.context.newPage();
  await gotoLive(page2, h.origin + "/imgdir", { clock: true });
  await removeAndAdd(page2);
  await second.context.close();
});

async function removeAndAdd(page) {
  await page.getByRole("button", { name: "Remove" }).click();
  await expectToast(page, "Failed to remove", "Unknown error");
  assert.equal(await page.locator("tbody tr").count(), 1);

  await page.evaluate(() => (window.__fake.failures["plugin:store|set"] = "disk full"));
  await page.evaluate(() => (window.__fake.dialog = "/home/me/other"));
  await page.getByRole("button", { name: "Add Directory" }).click();
  await page.getByRole("dialog").getByRole("button", { name: "Select" }).click();
  await until(async () => (await page.getByPlaceholder("Directory name").inputValue()) === "other", "the pick");
  await page.getByRole("dialog").getByRole("button", { name: "Add Directory" }).click();
  await expectToast(page, "Failed", "disk full");
}

test("each folder says how far its indexing is, what it skipped and why it stopped", async () => {
  const a = "/home/me/photos";
  const b = "/home/me/scans";
  const entry = (root) => ({ name: root.split("/").pop(), root, enableRename: false, createTime: "2025-07-21T08:15:30.123Z" });
  const progress = [
    { root: a, queued: 105, handled: 35, running: true, skipped: 2, skippedFiles: [`${a}/bad.png`, `${a}/cut.jpg`], error: null, serviceError: null },
    { root: b, queued: 12, handled: 0, running: false, skipped: 0, skippedFiles: [], error: "Authentication error: server not ready", serviceError: null },
  ];
  const { context } = await h.newContext(
    { stores: { ...GUIDE_DONE, "ImgDirStore.json": { [a]: entry(a), [b]: entry(b) } }, commands: { indexing_progress: progress } },
    { colorScheme: "dark" },
  );
  const page = await context.newPage();
  await gotoLive(page, h.origin + "/imgdir");
  const status = page.getByTestId("folder-status");
  await until(async () => (await status.count()) === 2, "both folders' status");
  assert.deepEqual(await status.nth(0).locator("li").allInnerTexts(), ["Indexing: 35 of 105 pictures", "2 files skipped: not readable as pictures"]);
  assert.equal(await status.nth(0).locator("li").nth(1).getAttribute("title"), `${a}/bad.png\n${a}/cut.jpg`);
  assert.deepEqual(await status.nth(1).locator("li").allInnerTexts(), [
    "Indexing stopped: No API key is saved yet. Save one on the Token page (App menu), and the pictures are indexed then.",
  ]);
  // Polled while the page is shown: the next answer is on screen within a poll or two.
  await page.evaluate(() => {
    window.__fake.commands.indexing_progress[0] = { ...window.__fake.commands.indexing_progress[0], running: false, handled: 105 };
  });
  await until(async () => (await status.nth(0).locator("li").first().innerText()) === "Indexed: 105 pictures looked at", "the next poll");
  // In the dark theme the check box, the waste-bin icon and the status lines stay readable.
  await h.screenshot(page, "imgdir-progress-dark");
  const contrast = await page.evaluate(() => {
    const icon = document.querySelector('button[aria-label="Remove"] svg');
    const box = icon.getBoundingClientRect();
    return { width: box.width, scheme: getComputedStyle(document.querySelector('input[type="checkbox"]')).colorScheme };
  });
  assert.equal(contrast.width, 14);
  assert.equal(contrast.scheme, "dark");
  await context.close();
});

test("a folder outside the home folder is refused in words; with none stored the page says what to do", async () => {
  const { context, callsOf } = await h.newContext({ stores: GUIDE_DONE, home: "/home/me", dialog: "/mnt/disk/pics" });
  const page = await context.newPage();
  await gotoLive(page, h.origin + "/imgdir");
  await page.getByTestId("empty-state").waitFor();
  assert.equal(
    await page.getByTestId("empty-state").innerText(),
    "No image folders yet. Add a folder of pictures, and they become searchable by description.",
  );
  await page.getByRole("button", { name: "Add Directory" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Select" }).click();
  await until(async () => (await dialog.getByPlaceholder("Directory path").inputValue()) === "/mnt/disk/pics", "the pick");
  await dialog.getByRole("button", { name: "Add Directory" }).click();
  await expectToast(
    page,
    "Failed",
    "/mnt/disk/pics is outside your home folder (/home/me). Only folders inside it can be watched for changes, so only they can be added.",
  );
  await h.screenshot(page, "imgdir-outside-home");
  assert.deepEqual(await storeOf(page), {});
  assert.deepEqual(callsOf("after_add_imgdir"), []);
  await context.close();
});
