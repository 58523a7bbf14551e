import { describe, expect, it } from "vitest";
import { libraryRow } from "./library";
import type { ZelvoResult } from "./search";

const base: ZelvoResult = {
  id: "1".repeat(32),
  name: "a.png",
  path: "/pics/a.png",
  root: "/pics",
  thumbnail: "/t/a.png",
  idxed: true,
  desc: "a red cat",
  score: null,
};

describe("library rows", () => {
  it.each([
    [{}, "a red cat", "indexed"],
    [{ idxed: false, desc: null }, "No description", "None Indexed"],
    [{ desc: "" }, "No description", "indexed"],
  ])("row of %j", (extra, description, badge) => {
    const row = libraryRow({ ...base, ...extra });
    expect(row).toMatchObject({ description, badge, key: "/pics/a.png", tooltip: "/pics/a.png" });
  });
});
