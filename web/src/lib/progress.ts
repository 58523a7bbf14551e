// How far the indexing of each image folder is, as the native side counts it
// (`indexing_progress`), and the lines the folders page shows for it.

import { invoke } from "@/lib/bridge";
import { plainWords } from "@/lib/errors";

export interface FolderProgress {
  root: string;
  queued: number;
  handled: number;
  running: boolean;
  skipped: number;
  skippedFiles: string[];
  error: string | null;
  serviceError: string | null;
  // The folder's pictures in the library now; absent when the native side did not count.
  stored?: number | null;
}

export const PROGRESS_POLL_MS = 1000;

export async function indexingProgress(): Promise<Map<string, FolderProgress>> {
  const all = await invoke<FolderProgress[]>("indexing_progress", {});
  return new Map((all ?? []).map((p) => [p.root, p]));
}

const pictures = (n: number) => (n === 1 ? "1 picture" : `${n} pictures`);
const files = (n: number) => (n === 1 ? "1 file" : `${n} files`);

// A failure text in words, keeping the original where there are none.
const inWords = (text: string) => plainWords(text) ?? text;

export interface StatusLine {
  kind: "progress" | "done" | "warning" | "error";
  text: string;
  detail?: string; // shown on hover: the skipped files, one a line
}

// What the folders page says under a folder: indexing under way or done, files skipped,
// the failure that stopped indexing, and a watch the shell refused.
export function statusLines(progress: FolderProgress | undefined, watchFailure?: string): StatusLine[] {
  const lines: StatusLine[] = [];
  if (progress?.running) {
    lines.push({ kind: "progress", text: `Indexing: ${progress.handled} of ${pictures(progress.queued)}` });
  } else if (progress?.error) {
    lines.push({ kind: "error", text: `Indexing stopped: ${inWords(progress.error)}` });
  } else if (progress && typeof progress.stored === "number") {
    // What the library holds, not only what the last run looked at: after a restart that
    // run sees only what changed.
    const looked = progress.queued > 0 ? ` (${progress.handled} looked at)` : "";
    if (progress.stored > 0 || progress.queued > 0) {
      lines.push({ kind: "done", text: `Indexed: ${pictures(progress.stored)} in the library${looked}` });
    }
  } else if (progress && progress.queued > 0) {
    lines.push({ kind: "done", text: `Indexed: ${pictures(progress.handled)} looked at` });
  }
  if (progress && progress.skipped > 0) {
    lines.push({
      kind: "warning",
      text: `${files(progress.skipped)} skipped: not readable as pictures`,
      detail: progress.skippedFiles.join("\n"),
    });
  }
  if (progress?.serviceError) {
    lines.push({
      kind: "warning",
      text: `Stored without search data: ${inWords(progress.serviceError)}`,
    });
  }
  if (watchFailure) {
    lines.push({ kind: "warning", text: `Not watched for changes: ${inWords(watchFailure)}` });
  }
  return lines;
}
