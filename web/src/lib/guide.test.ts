import { describe, expect, it } from "vitest";
import { checkStep, createGuide, proceedErrorText, stepHeading, type GuideStore } from "./guide";

// A store file in memory that records every call in order, and whether calls were awaited
// before the guide returned (a pending promise that the guide did not wait for).
function memoryStore(initial: Record<string, unknown> = {}) {
  const data = new Map(Object.entries(initial));
  const calls: string[] = [];
  let release: () => void = () => undefined;
  const gate = new Promise<void>((resolve) => (release = resolve));
  const store: GuideStore = {
    get: async (key) => data.get(key),
    set: async (key, value) => {
      calls.push(`set ${key}=${String(value)}`);
      data.set(key, value);
      await gate;
    },
    save: async () => {
      calls.push("save");
      await gate;
    },
  };
  return { store, data, calls, release };
}

describe("guide steps", () => {
  it.each([
    [undefined, "auth", ["set current=auth", "save"]],
    ["auth", "imgdir", ["set current=imgdir", "save"]],
    ["imgdir", "finished", ["set current=finished", "save"]],
    ["finished", "finished", []],
    ["Finished", undefined, []],
    ["done", undefined, []],
    [3, undefined, []],
  ])("next from %j gives %j", async (stored, expected, calls) => {
    const mem = memoryStore(stored === undefined ? {} : { current: stored });
    const guide = createGuide(async () => mem.store);
    // The writes are never released: next must not wait for them.
    await expect(guide.next()).resolves.toBe(expected);
    expect(mem.calls).toEqual(calls);
    expect(mem.data.get("current")).toBe(expected === undefined ? stored : expected);
  });

  it("is finished only at the last step", async () => {
    for (const [stored, finished] of [
      [undefined, false],
      ["auth", false],
      ["imgdir", false],
      ["finished", true],
      ["finished ", false],
    ] as const) {
      const mem = memoryStore(stored === undefined ? {} : { current: stored });
      await expect(createGuide(async () => mem.store).isFinished()).resolves.toBe(finished);
    }
  });

  it("walks from nothing to finished and stays there", async () => {
    const mem = memoryStore();
    const guide = createGuide(async () => mem.store);
    const seen = [await guide.get()];
    for (let i = 0; i < 4; i++) seen.push(await guide.next());
    expect(seen).toEqual([undefined, "auth", "imgdir", "finished", "finished"]);
    mem.release();
  });

  it.each([
    ["auth", "1.Guide - Add your apikey"],
    ["imgdir", "2.Guide - Add your image directory"],
    ["finished", "3.Guide - All done!"],
    ["edited", ".Guide - "],
    ["toString", ".Guide - "],
  ])("heading of %j", (step, heading) => {
    expect(stepHeading(step)).toBe(heading);
  });
});

describe("continue check", () => {
  const checks = (apikey: unknown, dirs: unknown[]) => ({
    getApikey: async () => apikey,
    getImgdirs: async () => dirs,
  });

  it.each([
    ["auth", undefined, [], { pass: false, error: "apikey is empty" }],
    ["auth", "k-1", [], { pass: true, error: "" }],
    ["imgdir", "k-1", [], { pass: false, error: "image dirs is empty" }],
    ["imgdir", undefined, [{ root: "/p" }], { pass: true, error: "" }],
    ["finished", "k-1", [{ root: "/p" }], { pass: false, error: "" }],
    ["edited", "k-1", [{ root: "/p" }], { pass: false, error: "" }],
  ])("step %j with key %j and folders %j", async (step, key, dirs, outcome) => {
    await expect(checkStep(step, checks(key, dirs))).resolves.toEqual(outcome);
  });

  it.each([
    [new Error("store closed"), "store closed"],
    ["Command x not found", "Command x not found"],
    [new Error(""), "Failed to proceed"],
    [undefined, "Failed to proceed"],
    [{}, "Failed to proceed"],
  ])("failure %j is shown as %j", (failure, text) => {
    expect(proceedErrorText(failure)).toBe(text);
  });
});
