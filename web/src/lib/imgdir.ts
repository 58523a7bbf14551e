// The folder service: the one place of the page that changes the list of image folders
// (the settings file "ImgDirStore.json") and that starts and stops folder watchers.
//
// Watchers live in this module for the life of the page's script context, one per root:
// watching a root that is already watched does nothing, and removing a folder stops its
// watcher and drops its collected changes, so a folder removed and added again sends each
// of its commands once.
//
// Only folders inside the home folder can be watched (the shell's file scope), so a folder
// elsewhere is refused in words before it is stored; a stored folder whose watch the shell
// refuses keeps the reason, which the folders page shows. At each page load every stored
// folder is looked at again (`rescan_imgdir`), so pictures added, changed or removed while
// the program was closed are followed; so is a folder after a key is saved, and after a
// picture or folder was moved into it.

import { Channel, invoke, store } from "@/lib/bridge";
import { errorMessage } from "@/lib/errors";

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

export const outsideHomeError = (root: string, home: string) =>
  `${root} is outside your home folder (${home}). Only folders inside it can be watched for changes, so only they can be added.`;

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

// The user's home folder as the shell names it; undefined when the shell cannot say.
async function homeFolder(): Promise<string | undefined> {
  try {
    const home = await invoke<string>("plugin:path|resolve_directory", { directory: "home" });
    return typeof home === "string" && home ? home : undefined;
  } catch {
    return undefined;
  }
}

export async function addImgDir(record: ImgDir): Promise<void> {
  const all = await getAll();
  if (all.some((dir) => overlaps(record.root, dir.root))) throw new Error(OVERLAP_ERROR);
  const home = await homeFolder();
  if (home !== undefined && record.root !== home && !liesInside(record.root, home)) {
    throw new Error(outsideHomeError(record.root, home));
  }
  await folders().set(record.root, record);
  invoke("after_add_imgdir", { root: record.root, rename: record.enableRename })
    .then(() => watchImgdir(record.root))
    .catch(() => {});
}

// Looks at a stored folder again; what changed is indexed, what is gone loses its rows.
function rescan(root: string, rename: boolean): void {
  invoke("rescan_imgdir", { root, rename }).catch(() => {});
}

// Every stored folder looked at again, for instance once a key is saved.
export async function rescanAll(): Promise<void> {
  for (const dir of await getAll()) rescan(dir.root, dir.enableRename);
}

export async function removeImgDir(root: string): Promise<void> {
  await folders().delete(root);
  invoke("after_remove_imgdir", { root }).catch(() => {});
  stopWatching(root);
  watchFailures.delete(root);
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
  rescan: boolean; // something arrived whose contents were not reported one by one
  channel: Channel<FsEvent>;
  id: number | null; // the shell's watcher, once the watch is established
  stopped: boolean;
}

const watchers = new Map<string, Watcher>();
// Roots whose watch the shell refused, with its reason.
const watchFailures = new Map<string, string>();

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
      if (watcher.rescan) {
        // The look covers the collected changes as well.
        rescan(watcher.root, entry.enableRename);
        console.log("rescan sent");
      } else {
        invoke("modify_content", {
          root: watcher.root,
          paths: [...watcher.pending],
          rename: entry.enableRename,
        }).catch(() => {});
        console.log("modify any success");
      }
      // A change that came during the read is in this send; its own timer runs on and
      // sends what comes after it.
      if (watcher.timer === fired) watcher.timer = null;
      watcher.pending = [];
      watcher.rescan = false;
    })
    .catch(() => {});
}

// Collects a change and (re)starts the five seconds after which the changes are sent.
function collect(watcher: Watcher, path: string | undefined): void {
  console.log(watcher.timer === null ? "start modify any" : "continue modify any");
  if (path !== undefined) watcher.pending.push(path);
  if (watcher.timer !== null) clearTimeout(watcher.timer);
  const timer: ReturnType<typeof setTimeout> = setTimeout(() => sendCollected(watcher, timer), MODIFY_BATCH_MS);
  watcher.timer = timer;
}

function handleEvent(watcher: Watcher, event: FsEvent): void {
  console.log(event);
  if (watcher.stopped) return;
  const type = event.type;
  const first = event.paths?.[0];
  if (isKind(type, "modify")) {
    const value = (type as Record<string, unknown>).modify;
    if (isKind(value, "rename")) {
      const mode = (value as { mode?: unknown }).mode;
      if (event.paths?.length >= 2) {
        console.log("modify rename");
        invoke("rename", { model: { old: first, new: event.paths[1] } }).catch(() => {});
      } else if (mode === "from") {
        // Moved out of the watched tree: gone from the library like a removal.
        console.log("moved out");
        invoke("delete", { path: first }).catch(() => {});
      } else {
        // Moved in (a file, or a folder whose pictures are not reported one by one).
        console.log("moved in");
        watcher.rescan = true;
        collect(watcher, first);
      }
      return;
    }
    collect(watcher, first);
  } else if (isKind(event.attrs, "flag") && (event.attrs as { flag?: unknown }).flag === "rescan") {
    // The watcher lost events: look at the whole folder again.
    watcher.rescan = true;
    collect(watcher, undefined);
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
    rescan: false,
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
    watchFailures.set(root, errorMessage(error) ?? "the folder cannot be watched");
    throw error;
  }
  watchFailures.delete(root);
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

// Watches every stored folder, then looks at it again for what changed while nobody
// watched; called once per page load by the frame.
export async function onStartup(): Promise<void> {
  const all = await getAll();
  for (const dir of all) {
    watchImgdir(dir.root)
      .catch(() => {})
      .then(() => rescan(dir.root, dir.enableRename));
  }
}

// Why the shell refused to watch `root` in this page context, if it did.
export function watchFailure(root: string): string | undefined {
  return watchFailures.get(root);
}

// The roots watched in this page context (for tests and diagnostics).
export function watchedRoots(): string[] {
  return [...watchers.keys()];
}
