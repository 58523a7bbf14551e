import { describe, expect, it, test } from "vitest";
import { cardCaption, containingDir, isSearchShortcut, searchArgs, SearchSession, toCard, type ZelvoResult } from "./search";

const result = (name: string, extra: Partial<ZelvoResult> = {}): ZelvoResult => ({
  id: "0".repeat(32),
  name,
  path: `/pics/${name}`,
  root: "/pics",
  thumbnail: `/home/u/.zelvo/thumbnails/x/${name}`,
  idxed: true,
  desc: `a ${name}`,
  score: 0.25,
  ...extra,
});

// A send whose answers the test releases one by one, in any order.
function pendingSend() {
  const calls: { args: unknown; resolve: (r: ZelvoResult[]) => void; reject: (e: unknown) => void }[] = [];
  const send = (args: unknown) =>
    new Promise<ZelvoResult[]>((resolve, reject) => calls.push({ args, resolve, reject }));
  return { send, calls };
}

describe("what is sent", () => {
  it.each([
    ["", null],
    ["   ", null],
    ["\t\n ", null],
    ["cat", { model: { keyword: "cat", top: 12 } }],
    ["  red cat ", { model: { keyword: "  red cat ", top: 12 } }],
  ])("keyword %j", (keyword, args) => {
    expect(searchArgs(keyword)).toEqual(args);
  });
});

describe("cards", () => {
  it.each([
    [{}, "a cat | 0.25"],
    [{ desc: null }, " | 0.25"],
    [{ score: null }, "a cat | "],
    [{ desc: null, score: null }, " | "],
    [{ desc: "", score: 0 }, " | 0"],
    [{ score: 1.2345678 }, "a cat | 1.2345678"],
  ])("caption of %j", (extra, caption) => {
    expect(cardCaption(toCard(result("cat", extra)))).toBe(caption);
  });

  it("takes the thumbnail as cover", () => {
    expect(toCard(result("cat"))).toMatchObject({ cover: "/home/u/.zelvo/thumbnails/x/cat", path: "/pics/cat" });
  });

  it.each([
    ["C:\\Photos\\2024\\a.jpg", "\\", "C:\\Photos\\2024"],
    ["/home/u/pics/a.jpg", "/", "/home/u/pics"],
    ["/a.jpg", "/", ""],
    ["a.jpg", "/", ""],
    ["C:/Photos/a.jpg", "\\", ""],
  ])("folder of %j with separator %j", (path, sep, dir) => {
    expect(containingDir(path, sep)).toBe(dir);
  });
});

describe("search session", () => {
  it("a blank keyword clears the results and sends nothing", async () => {
    const { send, calls } = pendingSend();
    const session = new SearchSession(send);
    const first = session.search("cat");
    calls[0].resolve([result("cat")]);
    await first;
    expect(session.state.results).toHaveLength(1);
    await session.search("  ");
    expect(calls).toHaveLength(1);
    expect(session.state).toEqual({ loading: false, results: [], error: "" });
  });

  it("a failure keeps the previous cards and shows the text", async () => {
    const { send, calls } = pendingSend();
    const session = new SearchSession(send);
    const first = session.search("cat");
    calls[0].resolve([result("cat"), result("dog")]);
    await first;
    const second = session.search("bird");
    expect(session.state.loading).toBe(true);
    calls[1].reject("Authentication error: server not ready");
    await second;
    expect(session.state).toMatchObject({ loading: false, error: "Authentication error: server not ready" });
    expect(session.state.results.map((c) => c.name)).toEqual(["cat", "dog"]);
    // The next search clears the text as it starts.
    void session.search("fish");
    expect(session.state.error).toBe("");
  });

  it.each([
    ["earlier answer arrives last", [1, 0]],
    ["answers arrive in order", [0, 1]],
  ])("overlapping searches: %s", async (_, order) => {
    const { send, calls } = pendingSend();
    const session = new SearchSession(send);
    const runs = [session.search("cat"), session.search("dog")];
    const answers = [[result("cat")], [result("dog"), result("dog2")]];
    let latestAnswered = false;
    for (const i of order) {
      calls[i].resolve(answers[i]);
      await runs[i];
      latestAnswered ||= i === 1;
      // Until the latest search has answered, it is still running.
      expect(session.state.loading).toBe(!latestAnswered);
    }
    expect(session.state.results.map((c) => c.name)).toEqual(["dog", "dog2"]);
  });

  it("a blank keyword drops the answer of a running search", async () => {
    const { send, calls } = pendingSend();
    const session = new SearchSession(send);
    const running = session.search("cat");
    await session.search(" ");
    calls[0].resolve([result("cat")]);
    await running;
    expect(session.state).toEqual({ loading: false, results: [], error: "" });
  });
});

describe("isSearchShortcut", () => {
  const key = (k: string, mods: Partial<{ ctrlKey: boolean; metaKey: boolean; altKey: boolean }> = {}) => ({
    key: k,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    ...mods,
  });
  test.each([
    ["Ctrl+K on a card", key("k", { ctrlKey: true }), { tagName: "DIV" }, true],
    ["Ctrl+Shift+K", key("K", { ctrlKey: true }), null, true],
    ["Cmd+K in the search box", key("k", { metaKey: true }), { tagName: "INPUT" }, true],
    ["/ on the page", key("/"), { tagName: "BODY" }, true],
    ["/ with nothing focused", key("/"), null, true],
    ["/ typed in a text box", key("/"), { tagName: "INPUT" }, false],
    ["/ typed in an editable element", key("/"), { tagName: "DIV", isContentEditable: true }, false],
    ["Alt+K", key("k", { altKey: true, ctrlKey: true }), null, false],
    ["a plain k", key("k"), null, false],
  ])("%s", (_name, event, focused, expected) => {
    expect(isSearchShortcut(event, focused)).toBe(expected);
  });
});
