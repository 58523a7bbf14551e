// The folder service: the one place of the page that changes the list of image folders
// (the settings file "ImgDirStore.json") and that starts and stops folder watchers.
//
// Watchers live in this module for the life of the page's script context, one per root:
// watching a root that is already watched does nothing, and removing a folder stops its
// watcher and drops its collected changes, so a folder removed and added again sends each
// of its commands once.

import { Channel, invoke, store } from "@/lib/bridge";

export interface ImgDir {
  name: string;
  root: string;
  enableRename: boolean;
  createTime: string;
}

export const IMGDIR_STORE = "ImgDirStore.json";
export const OVERLAP_ERROR =
  "Imgdirs already contains a directory that is a parent or child of the specified directory";
export const WATCH_DELAY_MS = 500;
export const MODIFY_BATCH_MS = 5000;

const isSeparator = (c: string | undefined) => c === "/" || c === "\\";

// True when `path` lies inside `other`: exact text, letter case counts.
export function liesInside(path: string, other: string): boolean {
  if (path.length <= other.length || !path.startsWith(other)) return false;
  return isSeparator(other[other.length - 1]) || isSeparator(path[other.length]);
}

export function overlaps(a: string, b: string): boolean {
  return a === b || liesInside(a, b) || liesInside(b, a);
}

// The display name a picked folder gets: the text after its last separator.
export function folderName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return path.slice(cut + 1);
}

const folders = () => store(IMGDIR_STORE);

export function getAll(): Promise<ImgDir[]> {
  return folders().values<ImgDir>();
}

export async function addImgDir(record: ImgDir): Promise<void> {
  const all = await getAll();
  if (all.some((dir) => overlaps(record.root, dir.root))) throw new Error(OVERLAP_ERROR);
  await folders().set(record.root, record);
  invoke("after_add_imgdir", { root: record.root, rename: record.enableRename })
    .then(() => watchImgdir(record.root))
    .catch(() => {});
}

export async function removeImgDir(root: string): Promise<void> {
  await folders().delete(root);
  invoke("after_remove_imgdir", { root }).catch(() => {});
  stopWatching(root);
}

// --- watching ----------------------------------------------------------------------------

export interface FsEvent {
  type: unknown;
  paths: string[];
  attrs?: unknown;
}

interface Watcher {
  root: string;
  timer: ReturnType<typeof setTimeout> | null;
  pending: string[];
  channel: Channel<FsEvent>;
  id: number | null; // the shell's watcher, once the watch is established
  stopped: boolean;
}

const watchers = new Map<string, Watcher>();

// The kind test of file events: an object that has the key `name`, or whose `kind` is it.
function isKind(value: unknown, name: string): boolean {
  if (typeof value !== "object" || value === null) return false;
  return name in value || (value as { kind?: unknown }).kind === name;
}

function sendCollected(watcher: Watcher, fired: ReturnType<typeof setTimeout>): void {
  folders()
    .get<ImgDir>(watcher.root)
    .then((entry) => {
      if (watcher.stopped || !entry) return;
      invoke("modify_content", {
        root: watcher.root,
        paths: [...watcher.pending],
        rename: entry.enableRename,
      }).catch(() => {});
      console.log("modify any success");
      // A change that came during the read is in this send; its own timer runs on and
      // sends what comes after it.
      if (watcher.timer === fired) watcher.timer = null;
      watcher.pending = [];
    })
    .catch(() => {});
}

function handleEvent(watcher: Watcher, event: FsEvent): void {
  console.log(event);
  if (watcher.stopped) return;
  const type = event.type;
  const first = event.paths?.[0];
  if (isKind(type, "modify")) {
    const value = (type as Record<string, unknown>).modify;
    if (isKind(value, "rename")) {
      console.log("modify rename");
      invoke("rename", { model: { old: first, new: event.paths[1] } }).catch(() => {});
      return;
    }
    console.log(watcher.timer === null ? "start modify any" : "continue modify any");
    watcher.pending.push(first);
    if (watcher.timer !== null) clearTimeout(watcher.timer);
    const timer: ReturnType<typeof setTimeout> = setTimeout(() => sendCollected(watcher, timer), MODIFY_BATCH_MS);
    watcher.timer = timer;
  } else if (isKind(type, "remove")) {
    console.log("remove file");
    invoke("delete", { path: first }).catch(() => {});
  }
}

// Starts watching `root` unless it is watched already; resolves when the watch stands.
// A refused watch rejects and leaves the root unwatched, so a later call may try again.
export async function watchImgdir(root: string): Promise<void> {
  if (watchers.has(root)) return;
  const watcher: Watcher = {
    root,
    timer: null,
    pending: [],
    channel: new Channel<FsEvent>((event) => handleEvent(watcher, event)),
    id: null,
    stopped: false,
  };
  watchers.set(root, watcher);
  try {
    watcher.id = await invoke<number>("plugin:fs|watch", {
      paths: [root],
      options: { delayMs: WATCH_DELAY_MS, recursive: true },
      onEvent: watcher.channel,
    });
  } catch (error) {
    if (watchers.get(root) === watcher) watchers.delete(root);
    watcher.channel.close();
    throw error;
  }
  if (watcher.stopped) {
    unwatch(watcher);
    return;
  }
  console.log(`watching ${root} success`);
}

function unwatch(watcher: Watcher): void {
  watcher.channel.close();
  if (watcher.id !== null) invoke("plugin:fs|unwatch", { rid: watcher.id }).catch(() => {});
}

function stopWatching(root: string): void {
  const watcher = watchers.get(root);
  if (!watcher) return;
  watchers.delete(root);
  watcher.stopped = true;
  if (watcher.timer !== null) clearTimeout(watcher.timer);
  watcher.timer = null;
  watcher.pending = [];
  // A watch still being established is ended as soon as it stands.
  if (watcher.id !== null) unwatch(watcher);
}

// Watches every stored folder; called once per page load by the frame.
export async function onStartup(): Promise<void> {
  const all = await getAll();
  for (const dir of all) watchImgdir(dir.root).catch(() => {});
}

// The roots watched in this page context (for tests and diagnostics).
export function watchedRoots(): string[] {
  return [...watchers.keys()];
}
