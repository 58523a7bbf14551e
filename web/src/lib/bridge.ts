// The one module of the pages that talks to the desktop shell. Everything else calls the
// functions below, so tests replace the shell in one place (test/fake-bridge.js installs
// an in-memory shell under the same global).
//
// What the shell provides to the page, before any page script runs:
//   window.__ZELVO__ = {
//     invoke(command, args) -> Promise   // resolves with the JSON result, rejects with
//                                        // the error value (a plain text for app commands)
//     os_type:   "linux" | "windows" | "macos" | ...
//     separator: "/" or "\\"
//     base_url:  the vectorising service's base URL, without a trailing "/"
//     convert_file_src?(path) -> URL     // optional; else asset://localhost/<encoded path>
//   }
// A channel argument travels as the text "__CHANNEL__:<id>"; the shell delivers each of
// its messages by calling window.__zelvo_channel(id, message), which this module defines.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };

interface ShellApi {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  os_type?: string;
  separator?: string;
  base_url?: string;
  convert_file_src?: (path: string) => string;
}

type ChannelSink = (id: number, message: unknown) => void;

declare global {
  interface Window {
    __ZELVO__?: ShellApi;
    __zelvo_channel?: ChannelSink;
  }
  // eslint-disable-next-line no-var
  var __ZELVO__: ShellApi | undefined;
  // eslint-disable-next-line no-var
  var __zelvo_channel: ChannelSink | undefined;
}

const NO_SHELL = "the desktop shell is not available";

function shell(): ShellApi {
  const api = globalThis.__ZELVO__;
  if (!api) throw new Error(NO_SHELL);
  return api;
}

// --- commands --------------------------------------------------------------------------

// Calls a named command (an application command or "plugin:<name>|<command>") with one
// object of arguments. Channels among the arguments are passed by id.
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  let api: ShellApi;
  try {
    api = shell();
  } catch (error) {
    return Promise.reject(error);
  }
  const wire: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    wire[key] = value instanceof Channel ? value.toJSON() : value;
  }
  return api.invoke(command, wire) as Promise<T>;
}

// --- channels ----------------------------------------------------------------------------

const channels = new Map<number, (message: unknown) => void>();
let nextChannelId = 1;

function deliver(id: number, message: unknown): void {
  channels.get(id)?.(message);
}

if (typeof globalThis !== "undefined") globalThis.__zelvo_channel = deliver;

// A stream of messages from the shell to the page (file events, response bodies). Messages
// are handled one at a time in delivery order.
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onmessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onmessage;
    channels.set(this.id, (message) => this.onmessage(message as T));
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}

// --- facts handed over at load -----------------------------------------------------------

export function osType(): string {
  return globalThis.__ZELVO__?.os_type ?? "linux";
}

export function separator(): string {
  return globalThis.__ZELVO__?.separator ?? "/";
}

export function serviceBaseUrl(): string {
  return (globalThis.__ZELVO__?.base_url ?? "").replace(/\/+$/, "");
}

// The URL under which the shell's asset protocol serves a local file (thumbnails only).
export function assetUrl(path: string): string {
  const convert = globalThis.__ZELVO__?.convert_file_src;
  if (convert) return convert(path);
  return `asset://localhost/${encodeURIComponent(path)}`;
}

export function hasShell(): boolean {
  return globalThis.__ZELVO__ !== undefined;
}

// --- settings store files ----------------------------------------------------------------

// One settings file of the shell's store, opened on first use with the store's default
// automatic save.
export class Store {
  private rid: Promise<number> | null = null;

  constructor(readonly name: string) {}

  private id(): Promise<number> {
    if (!this.rid) {
      this.rid = invoke<number>("plugin:store|load", { path: this.name });
      // A failed open lets the next use try again.
      this.rid.catch(() => {
        this.rid = null;
      });
    }
    return this.rid;
  }

  // The value of `key`, or undefined when it is absent.
  async get<T = Json>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[T, boolean]>("plugin:store|get", { rid: await this.id(), key });
    return exists ? value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await invoke("plugin:store|set", { rid: await this.id(), key, value });
  }

  // True when the key was present.
  async delete(key: string): Promise<boolean> {
    return invoke<boolean>("plugin:store|delete", { rid: await this.id(), key });
  }

  async values<T = Json>(): Promise<T[]> {
    return invoke<T[]>("plugin:store|values", { rid: await this.id() });
  }

  async entries<T = Json>(): Promise<[string, T][]> {
    return invoke<[string, T][]>("plugin:store|entries", { rid: await this.id() });
  }

  async save(): Promise<void> {
    await invoke("plugin:store|save", { rid: await this.id() });
  }
}

const stores = new Map<string, Store>();

// The page's handle of the settings file `name`; one per file for the life of the page.
export function store(name: string): Store {
  let found = stores.get(name);
  if (!found) {
    found = new Store(name);
    stores.set(name, found);
  }
  return found;
}

// --- HTTP through the shell's plugin -----------------------------------------------------

export interface HttpResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  ok: boolean;
  text(): Promise<string>;
  json<T = unknown>(): Promise<T>;
}

interface FetchHead {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  rid: number;
}

const NO_BODY = new Set([101, 103, 204, 205, 304]);

function bytesOf(message: unknown): Uint8Array {
  if (message instanceof Uint8Array) return message;
  if (message instanceof ArrayBuffer) return new Uint8Array(message);
  if (Array.isArray(message)) return Uint8Array.from(message as number[]);
  throw new Error("unexpected body message");
}

async function readBody(rid: number): Promise<Uint8Array> {
  const pieces: Uint8Array[] = [];
  let ended = false;
  const channel = new Channel<unknown>((message) => {
    const bytes = bytesOf(message);
    if (bytes.length === 0) return;
    if (bytes[bytes.length - 1] === 1) ended = true;
    else pieces.push(bytes.subarray(0, bytes.length - 1));
  });
  try {
    await invoke("plugin:http|fetch_read_body", { rid, streamChannel: channel });
  } finally {
    channel.close();
  }
  if (!ended) throw new Error("the response body ended early");
  const out = new Uint8Array(pieces.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const piece of pieces) {
    out.set(piece, at);
    at += piece.length;
  }
  return out;
}

// A request outside the page's security policy, inside the shell's HTTP scope (the
// service's base URL). No data, no redirection limit, no time-out, no proxy.
export async function httpFetch(
  url: string,
  init: { method?: string; headers?: Record<string, string> } = {},
): Promise<HttpResponse> {
  const clientConfig = {
    method: init.method ?? "GET",
    url,
    headers: Object.entries(init.headers ?? {}),
    data: null,
    maxRedirections: null,
    connectTimeout: null,
    proxy: null,
    danger: null,
  };
  const rid = await invoke<number>("plugin:http|fetch", { clientConfig });
  const head = await invoke<FetchHead>("plugin:http|fetch_send", { rid });
  let body: Promise<Uint8Array> | null = null;
  const bytes = () => {
    if (!body) {
      body = NO_BODY.has(head.status) || (init.method ?? "GET") === "HEAD"
        ? Promise.resolve(new Uint8Array())
        : readBody(head.rid);
    }
    return body;
  };
  const text = async () => new TextDecoder().decode(await bytes());
  return {
    status: head.status,
    statusText: head.statusText,
    url: head.url,
    headers: head.headers,
    ok: head.status >= 200 && head.status < 300,
    text,
    json: async <T>() => JSON.parse(await text()) as T,
  };
}

// --- window, events, dialogs, opening ----------------------------------------------------

// Calls a command of the shell's window plugin on this window.
export function windowCommand<T = unknown>(command: string): Promise<T> {
  return invoke<T>(`plugin:window|${command}`, { label: "main" });
}

// Subscribes to a shell event of this window ("zelvo://resize"); resolves with a function
// that ends the subscription.
export async function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const channel = new Channel<{ payload: T }>((message) => handler(message?.payload as T));
  let eventId: number;
  try {
    eventId = await invoke<number>("plugin:event|listen", {
      event,
      target: { kind: "Window", label: "main" },
      handler: channel,
    });
  } catch (error) {
    channel.close();
    throw error;
  }
  return () => {
    channel.close();
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

export interface OpenDialogOptions {
  title?: string;
  multiple?: boolean;
  directory?: boolean;
}

// The shell's file or folder picker: the chosen path, or null when the user cancels.
export function openDialog(options: OpenDialogOptions): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|open", { options });
}

// Opens a URL in the system browser.
export function openUrl(url: string): Promise<void> {
  return invoke("plugin:opener|open_url", { url });
}

// Opens a file or folder with the system's default program.
export function openPath(path: string): Promise<void> {
  return invoke("plugin:opener|open_path", { path });
}

// The shell plugin's open, used for the About dialog's links.
export function shellOpen(path: string): Promise<void> {
  return invoke("plugin:shell|open", { path });
}
