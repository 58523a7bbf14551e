// An in-memory desktop shell for tests, installed under the global the bridge reads
// (window.__ZELVO__). It runs in Node for the unit tests and, as a classic script, in the
// browser for the page tests:
//
//   const fake = installFakeShell({ os_type, separator, base_url, stores, dialog, http });
//
// Every call is recorded in `fake.calls` (and, when the page defines it, reported to
// `__fake_report(command, args)`, so a browser test sees calls across reloads). Settings
// stores are kept in memory, and in sessionStorage where there is one, so they survive a
// reload. Application commands resolve with null unless `fake.commands[name]` answers
// them, and any command named in `fake.failures` rejects with its value; file events are
// sent with `fake.emitFs(root, event)`.

function installFakeShell(config) {
  config = config || {};
  const g = globalThis;
  const canPersist = (() => {
    try {
      return typeof g.sessionStorage !== "undefined" && g.sessionStorage !== null;
    } catch (e) {
      return false;
    }
  })();
  const STORES_KEY = "__fake_stores";
  const stores = (() => {
    if (canPersist) {
      const kept = g.sessionStorage.getItem(STORES_KEY);
      if (kept) return JSON.parse(kept);
    }
    return JSON.parse(JSON.stringify(config.stores || {}));
  })();
  const persist = () => {
    if (canPersist) g.sessionStorage.setItem(STORES_KEY, JSON.stringify(stores));
  };

  const fake = {
    calls: [],
    commands: Object.assign({}, config.commands || {}),
    stores,
    dialog: config.dialog === undefined ? null : config.dialog,
    http: config.http || null,
    maximized: false,
    home: config.home || null, // the home folder the path plugin names, if any
    watchers: new Map(), // id -> { root, channel, options }
    listeners: new Map(), // id -> { event, channel }
    closed: false,
    opened: [],
    gates: new Map(), // command -> promise that its calls wait for
    failures: Object.assign({}, config.failures || {}), // command -> the value it rejects with
  };

  const cloneArgs = (args) => JSON.parse(JSON.stringify(args === undefined ? {} : args));
  const channelId = (value) => {
    if (typeof value !== "string" || !value.startsWith("__CHANNEL__:")) throw "expected a channel";
    return Number(value.slice("__CHANNEL__:".length));
  };
  const send = (id, message) => {
    if (typeof g.__zelvo_channel === "function") g.__zelvo_channel(id, message);
  };

  const rids = new Map(); // store rid -> name
  let nextRid = 1;
  const storeOf = (args) => {
    const name = rids.get(args.rid);
    if (name === undefined) throw `no store with id ${args.rid}`;
    if (!stores[name]) stores[name] = {};
    return stores[name];
  };

  const requests = new Map(); // http rid -> config or answer
  let nextHttpRid = 1;
  const encoder = new TextEncoder();

  async function request(clientConfig) {
    if (typeof g.__fake_http === "function") return g.__fake_http(clientConfig);
    if (fake.http) return fake.http(clientConfig);
    const response = await fetch(clientConfig.url, {
      method: clientConfig.method,
      headers: clientConfig.headers,
    });
    return {
      status: response.status,
      statusText: response.statusText,
      headers: [...response.headers.entries()],
      body: await response.text(),
    };
  }

  // Like the shell's plugin, a failed request rejects with a plain text.
  async function answerHttp(clientConfig) {
    try {
      return await request(clientConfig);
    } catch (error) {
      throw typeof error === "string" ? error : String((error && error.message) || error);
    }
  }

  const plugins = {
    store: {
      load(args) {
        for (const [rid, name] of rids) if (name === args.path) return rid;
        const rid = nextRid++;
        rids.set(rid, args.path);
        if (!stores[args.path]) stores[args.path] = {};
        return rid;
      },
      get(args) {
        const s = storeOf(args);
        return Object.prototype.hasOwnProperty.call(s, args.key) ? [s[args.key], true] : [null, false];
      },
      has: (args) => Object.prototype.hasOwnProperty.call(storeOf(args), args.key),
      set(args) {
        storeOf(args)[args.key] = args.value === undefined ? null : args.value;
        persist();
        return null;
      },
      delete(args) {
        const s = storeOf(args);
        const had = Object.prototype.hasOwnProperty.call(s, args.key);
        delete s[args.key];
        persist();
        return had;
      },
      keys: (args) => Object.keys(storeOf(args)),
      values: (args) => Object.values(storeOf(args)),
      entries: (args) => Object.entries(storeOf(args)),
      length: (args) => Object.keys(storeOf(args)).length,
      save: () => null,
    },
    http: {
      fetch(args) {
        const rid = nextHttpRid++;
        requests.set(rid, { config: args.clientConfig });
        return rid;
      },
      async fetch_send(args) {
        const request = requests.get(args.rid);
        if (!request) throw `no request with id ${args.rid}`;
        const answer = await answerHttp(request.config);
        const rid = nextHttpRid++;
        requests.set(rid, { body: answer.body || "" });
        return {
          status: answer.status,
          statusText: answer.statusText || "",
          url: request.config.url,
          headers: answer.headers || [],
          rid,
        };
      },
      fetch_read_body(args) {
        const response = requests.get(args.rid);
        if (!response) throw `no response with id ${args.rid}`;
        const id = channelId(args.streamChannel);
        const bytes = encoder.encode(response.body);
        if (bytes.length > 0) send(id, [...bytes, 0]);
        send(id, [1]);
        return null;
      },
      fetch_cancel: () => null,
    },
    path: {
      // Only when the test names a home folder: the pages then check folders against it.
      resolve_directory(args) {
        if (args.directory === "home" && fake.home) return fake.home;
        throw "unknown path";
      },
    },
    fs: {
      watch(args) {
        const id = nextRid++;
        fake.watchers.set(id, { root: args.paths[0], channel: channelId(args.onEvent), options: args.options });
        return id;
      },
      unwatch(args) {
        fake.watchers.delete(args.rid);
        return null;
      },
    },
    window: {
      is_maximized: () => fake.maximized,
      toggle_maximize() {
        fake.maximized = !fake.maximized;
        fake.emitEvent("zelvo://resize", { width: 800, height: 600 });
        return null;
      },
      internal_toggle_maximize: () => plugins.window.toggle_maximize(),
      maximize() {
        fake.maximized = true;
        fake.emitEvent("zelvo://resize", { width: 800, height: 600 });
        return null;
      },
      minimize: () => null,
      start_dragging: () => null,
      close() {
        fake.closed = true;
        return null;
      },
    },
    event: {
      listen(args) {
        const id = nextRid++;
        fake.listeners.set(id, { event: args.event, channel: channelId(args.handler) });
        return id;
      },
      unlisten(args) {
        fake.listeners.delete(args.eventId);
        return null;
      },
    },
    dialog: {
      open() {
        const answer = fake.dialog;
        if (answer && typeof answer === "object" && "error" in answer) throw answer.error;
        return answer;
      },
    },
    opener: {
      open_url(args) {
        fake.opened.push(args.url);
        return null;
      },
      open_path(args) {
        fake.opened.push(args.path);
        return null;
      },
    },
    shell: {
      open(args) {
        fake.opened.push(args.path);
        return null;
      },
    },
  };

  fake.emitFs = (root, event) => {
    for (const watcher of fake.watchers.values()) if (watcher.root === root) send(watcher.channel, event);
  };
  fake.emitEvent = (event, payload) => {
    for (const listener of fake.listeners.values()) {
      if (listener.event === event) send(listener.channel, { event, payload });
    }
  };
  fake.callsOf = (command) => fake.calls.filter((call) => call.command === command).map((call) => call.args);

  // Holds every later call of `command` until the returned function is called.
  fake.hold = (command) => {
    let release;
    fake.gates.set(command, new Promise((resolve) => (release = resolve)));
    return () => {
      fake.gates.delete(command);
      release();
    };
  };

  async function invoke(command, args) {
    const copy = cloneArgs(args);
    fake.calls.push({ command, args: copy });
    if (typeof g.__fake_report === "function") g.__fake_report(command, copy);
    if (fake.gates.has(command)) await fake.gates.get(command);
    if (Object.prototype.hasOwnProperty.call(fake.failures, command)) throw fake.failures[command];
    if (command.startsWith("plugin:")) {
      const [plugin, name] = command.slice("plugin:".length).split("|");
      const handler = plugins[plugin] && plugins[plugin][name];
      if (!handler) throw `${command} not allowed on window main`;
      return handler(copy);
    }
    const answer = fake.commands[command];
    if (typeof answer === "function") return answer(copy);
    return answer === undefined ? null : answer;
  }

  g.__ZELVO__ = {
    invoke,
    os_type: config.os_type || "linux",
    separator: config.separator || "/",
    base_url: config.base_url || "http://127.0.0.1:9",
    convert_file_src: (path) => `asset://localhost/${encodeURIComponent(path)}`,
  };
  g.__fake = fake;
  return fake;
}

if (typeof module === "object" && module.exports) module.exports = { installFakeShell };
