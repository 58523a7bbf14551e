import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../../test/fake-bridge.cjs";

type Fake = FakeShell;
let fake: Fake;
let svc: typeof import("@/lib/imgdir");

const dir = (root: string, enableRename = false) => ({
  name: root.split(/[\\/]/).pop() ?? "",
  root,
  enableRename,
  createTime: "2025-07-21T08:15:30.123Z",
});

async function load(stored: string[] = [], renames = false) {
  vi.resetModules();
  const entries = Object.fromEntries(stored.map((root) => [root, dir(root, renames)]));
  fake = installFakeShell({ stores: { "ImgDirStore.json": entries } });
  svc = await import("@/lib/imgdir");
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, "log").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("the add rule", () => {
  const cases: [stored: string, added: string, accepted: boolean][] = [
    ["/photos", "/photos", false],
    ["/photos", "/photos/2024", false],
    ["/photos/2024", "/photos", false],
    ["/photos", "/photos 2", true],
    ["/photos", "/photos2", true],
    ["/photos", "/Photos", true],
    ["C:\\Photos", "C:\\Photos\\2024", false],
    ["C:\\Photos\\2024", "C:\\Photos", false],
    ["C:\\Photos", "C:\\Photos2", true],
    ["d:\\pics", "D:\\Pics", true],
    ["/", "/photos", false],
    ["C:\\", "C:\\Photos", false],
  ];
  it.each(cases)("stored %s, adding %s: accepted %s", async (stored, added, accepted) => {
    await load([stored]);
    const adding = svc.addImgDir(dir(added, true));
    if (!accepted) {
      await expect(adding).rejects.toThrow(svc.OVERLAP_ERROR);
      expect(Object.keys(fake.stores["ImgDirStore.json"])).toEqual([stored]);
      expect(fake.callsOf("after_add_imgdir")).toEqual([]);
      return;
    }
    await adding;
    await flush();
    expect(fake.stores["ImgDirStore.json"][added]).toEqual(dir(added, true));
    expect(fake.callsOf("after_add_imgdir")).toEqual([{ root: added, rename: true }]);
    expect(fake.callsOf("plugin:fs|watch")).toEqual([
      { paths: [added], options: { delayMs: 500, recursive: true }, onEvent: expect.stringMatching(/^__CHANNEL__:\d+$/) },
    ]);
  });

  it("refuses a folder outside the home folder in words, before anything is stored", async () => {
    await load(["/home/me/photos"]);
    fake.home = "/home/me";
    await expect(svc.addImgDir(dir("/mnt/disk/pics"))).rejects.toThrow(
      "/mnt/disk/pics is outside your home folder (/home/me). Only folders inside it can be watched for changes, so only they can be added.",
    );
    await expect(svc.addImgDir(dir("/home/meg/pics"))).rejects.toThrow("outside your home folder");
    expect(Object.keys(fake.stores["ImgDirStore.json"])).toEqual(["/home/me/photos"]);
    expect(fake.callsOf("after_add_imgdir")).toEqual([]);
    await svc.addImgDir(dir("/home/me/other"));
    expect(fake.callsOf("after_add_imgdir")).toEqual([{ root: "/home/me/other", rename: false }]);
  });

  it("does not watch a folder whose indexing command failed", async () => {
    await load();
    fake.commands.after_add_imgdir = () => Promise.reject("server not ready");
    await svc.addImgDir(dir("/photos"));
    await flush();
    expect(fake.stores["ImgDirStore.json"]["/photos"]).toBeDefined();
    expect(fake.callsOf("plugin:fs|watch")).toEqual([]);
  });
});

it.each([
  ["/home/me/photos", "photos"],
  ["C:\\Users\\me\\Pictures", "Pictures"],
  ["C:\\", ""],
  ["/", ""],
])("a picked folder %s is named %j", async (path, name) => {
  await load();
  expect(svc.folderName(path)).toBe(name);
});

describe("the watcher", () => {
  const root = "/home/me/photos";
  const modify = (path: string) => ({ type: { modify: { kind: "data", mode: "content" } }, paths: [path], attrs: {} });

  beforeEach(async () => {
    await load([root], true);
    await svc.onStartup();
    await flush();
    expect(fake.watchers.size).toBe(1);
  });

  it("sends several saves within five seconds as one modify_content holding every report", async () => {
    fake.emitFs(root, modify(`${root}/a.jpg`));
    await vi.advanceTimersByTimeAsync(1000);
    fake.emitFs(root, modify(`${root}/b.jpg`));
    await vi.advanceTimersByTimeAsync(3000);
    fake.emitFs(root, modify(`${root}/a.jpg`));
    await vi.advanceTimersByTimeAsync(4999);
    expect(fake.callsOf("modify_content")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf("modify_content")).toEqual([
      { root, paths: [`${root}/a.jpg`, `${root}/b.jpg`, `${root}/a.jpg`], rename: true },
    ]);
    await vi.advanceTimersByTimeAsync(20000);
    expect(fake.callsOf("modify_content")).toHaveLength(1);
  });

  it("turns renames, removals and other kinds into their commands", async () => {
    const events = [
      { type: { modify: { kind: "rename", mode: "both" } }, paths: [`${root}/a.jpg`, `${root}/b.jpg`] },
      { type: { modify: { kind: "rename", mode: "from" } }, paths: [`${root}/gone.jpg`] },
      { type: { remove: { kind: "folder" } }, paths: [`${root}/2024`] },
      { type: { create: { kind: "file" } }, paths: [`${root}/new.jpg`] },
      { type: { access: { kind: "close" } }, paths: [`${root}/new.jpg`] },
      { type: "any", paths: [`${root}/x.jpg`] },
    ];
    for (const event of events) fake.emitFs(root, { ...event, attrs: {} });
    await vi.advanceTimersByTimeAsync(10000);
    const sent = fake.calls.filter(
      (c: { command: string }) => !c.command.startsWith("plugin:") && c.command !== "rescan_imgdir",
    );
    // A file moved out of the tree (one path, mode "from") leaves the library like a
    // removed one.
    expect(sent).toEqual([
      { command: "rename", args: { model: { old: `${root}/a.jpg`, new: `${root}/b.jpg` } } },
      { command: "delete", args: { path: `${root}/gone.jpg` } },
      { command: "delete", args: { path: `${root}/2024` } },
    ]);
  });

  // A file or folder moved in reports one path and not its contents, and lost events
  // report none: both make the folder looked at again, once, after the quiet five seconds,
  // in place of the collected changes.
  it("looks at the folder again after a move into it or lost events", async () => {
    const before = fake.callsOf("rescan_imgdir").length;
    fake.emitFs(root, { type: { modify: { kind: "rename", mode: "to" } }, paths: [`${root}/trip`], attrs: {} });
    fake.emitFs(root, modify(`${root}/a.jpg`));
    await vi.advanceTimersByTimeAsync(4999);
    expect(fake.callsOf("rescan_imgdir")).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf("rescan_imgdir").slice(before)).toEqual([{ root, rename: true }]);
    expect(fake.callsOf("modify_content")).toEqual([]);

    fake.emitFs(root, { type: "other", paths: [], attrs: { flag: "rescan" } });
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.callsOf("rescan_imgdir").slice(before)).toHaveLength(2);
    // What follows is collected as before.
    fake.emitFs(root, modify(`${root}/b.jpg`));
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.callsOf("modify_content")).toEqual([{ root, paths: [`${root}/b.jpg`], rename: true }]);
  });

  it("looks at every stored folder again at start-up, once its watch stands or failed", async () => {
    expect(fake.callsOf("rescan_imgdir")).toEqual([{ root, rename: true }]);
    const watchCall = fake.calls.findIndex((c: { command: string }) => c.command === "plugin:fs|watch");
    const rescanCall = fake.calls.findIndex((c: { command: string }) => c.command === "rescan_imgdir");
    expect(watchCall).toBeLessThan(rescanCall);

    await load(["/home/me/a", "/elsewhere/b"]);
    fake.failures["plugin:fs|watch"] = "forbidden path: /elsewhere/b";
    await svc.onStartup();
    await flush();
    expect(fake.callsOf("rescan_imgdir")).toEqual([
      { root: "/home/me/a", rename: false },
      { root: "/elsewhere/b", rename: false },
    ]);
    expect(svc.watchFailure("/elsewhere/b")).toBe("forbidden path: /elsewhere/b");
  });

  it("includes a change reported during the store read, then sends what came after it", async () => {
    fake.emitFs(root, modify(`${root}/a.jpg`));
    const release = fake.hold("plugin:store|get");
    await vi.advanceTimersByTimeAsync(5000);
    fake.emitFs(root, modify(`${root}/b.jpg`));
    release();
    await flush();
    expect(fake.callsOf("modify_content")).toEqual([
      { root, paths: [`${root}/a.jpg`, `${root}/b.jpg`], rename: true },
    ]);
    await vi.advanceTimersByTimeAsync(1000);
    fake.emitFs(root, modify(`${root}/c.jpg`));
    await vi.advanceTimersByTimeAsync(4999);
    expect(fake.callsOf("modify_content")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.callsOf("modify_content").slice(1)).toEqual([{ root, paths: [`${root}/c.jpg`], rename: true }]);
  });

  it("keeps one watcher per folder: watching again does nothing, a re-added folder sends once", async () => {
    await svc.watchImgdir(root);
    expect(fake.callsOf("plugin:fs|watch")).toHaveLength(1);

    fake.emitFs(root, modify(`${root}/a.jpg`));
    await svc.removeImgDir(root);
    expect(fake.callsOf("after_remove_imgdir")).toEqual([{ root }]);
    expect(fake.callsOf("plugin:fs|unwatch")).toHaveLength(1);
    expect(fake.watchers.size).toBe(0);
    await vi.advanceTimersByTimeAsync(10000);
    expect(fake.callsOf("modify_content")).toEqual([]);

    await svc.addImgDir(dir(root, true));
    await flush();
    expect(fake.watchers.size).toBe(1);
    fake.emitFs(root, { type: { remove: { kind: "file" } }, paths: [`${root}/a.jpg`], attrs: {} });
    fake.emitFs(root, modify(`${root}/b.jpg`));
    await vi.advanceTimersByTimeAsync(5000);
    expect(fake.callsOf("delete")).toEqual([{ path: `${root}/a.jpg` }]);
    expect(fake.callsOf("modify_content")).toEqual([{ root, paths: [`${root}/b.jpg`], rename: true }]);
  });

  it("stops a watch that was still being established when its folder was removed", async () => {
    const other = "/home/me/other";
    const release = fake.hold("plugin:fs|watch");
    const watching = svc.watchImgdir(other);
    await flush();
    await svc.removeImgDir(other);
    release();
    await watching;
    await flush();
    expect(fake.callsOf("plugin:fs|unwatch")).toHaveLength(1);
    expect([...fake.watchers.values()].map((w: { root: string }) => w.root)).toEqual([root]);
  });
});
