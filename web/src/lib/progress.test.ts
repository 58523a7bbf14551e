import { describe, expect, it } from "vitest";
import { statusLines, type FolderProgress } from "@/lib/progress";

const base: FolderProgress = {
  root: "/home/me/pics",
  queued: 0,
  handled: 0,
  running: false,
  skipped: 0,
  skippedFiles: [],
  error: null,
  serviceError: null,
};

describe("the lines under a folder", () => {
  const cases: [string, Partial<FolderProgress>, string | undefined, string[]][] = [
    ["nothing known yet", {}, undefined, []],
    ["under way", { running: true, queued: 105, handled: 35 }, undefined, ["Indexing: 35 of 105 pictures"]],
    ["done", { queued: 1, handled: 1 }, undefined, ["Indexed: 1 picture looked at"]],
    [
      "done with skipped files",
      { queued: 105, handled: 105, skipped: 3, skippedFiles: ["/a.png", "/b.jpg", "/c.png"] },
      undefined,
      ["Indexed: 105 pictures looked at", "3 files skipped: not readable as pictures"],
    ],
    [
      "stopped without a key",
      { queued: 12, handled: 0, error: "Authentication error: server not ready" },
      undefined,
      ["Indexing stopped: No API key is saved yet. Save one on the Token page (App menu), and the pictures are indexed then."],
    ],
    [
      "stopped by a text with no words of its own",
      { error: "Internal error: the disk is full" },
      undefined,
      ["Indexing stopped: Internal error: the disk is full"],
    ],
    [
      "the service unreachable",
      { queued: 5, handled: 5, serviceError: "Network error: connect to host:https://api.example/api/image_indexes/v1 failed" },
      undefined,
      [
        "Indexed: 5 pictures looked at",
        "Stored without search data: The service could not be reached (https://api.example/api/image_indexes/v1). Check the network connection; nothing was lost.",
      ],
    ],
    ["after a restart, with the library counted", { queued: 7, handled: 7, stored: 1205 }, undefined, ["Indexed: 1205 pictures in the library (7 looked at)"]],
    ["no run yet, with the library counted", { stored: 1 }, undefined, ["Indexed: 1 picture in the library"]],
    ["a run that stored nothing", { queued: 2, handled: 2, stored: 0, skipped: 2, skippedFiles: ["/a.png", "/b.png"] }, undefined, [
      "Indexed: 0 pictures in the library (2 looked at)",
      "2 files skipped: not readable as pictures",
    ]],
    ["an empty folder", { stored: 0 }, undefined, []],
    ["under way, with the library counted", { running: true, queued: 10, handled: 5, stored: 900 }, undefined, ["Indexing: 5 of 10 pictures"]],
    [
      "refused outside the home folder",
      {
        error:
          "Internal error: /etc is outside your home folder (/home/me). Only folders inside it can be watched for changes, so only they can be added.",
      },
      undefined,
      ["Indexing stopped: /etc is outside your home folder (/home/me). Only folders inside it can be watched for changes, so only they can be added."],
    ],
    [
      "not watched",
      {},
      "forbidden path: /mnt/pics",
      ["Not watched for changes: /mnt/pics lies outside your home folder. Only folders inside it can be watched for changes."],
    ],
  ];
  it.each(cases)("%s", (_name, progress, watchFailure, expected) => {
    const lines = statusLines(Object.keys(progress).length ? { ...base, ...progress } : undefined, watchFailure);
    expect(lines.map((l) => l.text)).toEqual(expected);
  });

  it("names the skipped files on hover", () => {
    const lines = statusLines({ ...base, skipped: 2, skippedFiles: ["/a.png", "/b.jpg"] });
    expect(lines[0].detail).toBe("/a.png\n/b.jpg");
  });
});
