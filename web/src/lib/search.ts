// The search page's logic: what is sent, how answers become cards, and which answer is
// shown when searches overlap.

import { errorMessage } from "@/lib/errors";

// One result record as the `search` and `show_all` commands send it.
export interface ZelvoResult {
  id: string;
  name: string;
  path: string;
  root: string;
  thumbnail: string;
  idxed: boolean;
  desc: string | null;
  score: number | null;
}

export interface Card {
  name: string;
  path: string;
  cover: string;
  desc: string | null | undefined;
  score: number | null | undefined;
}

export const SEARCH_TOP = 12;

// The longest description the search box takes. The text travels in the service's URL, so
// a pasted page of text would be refused there; the native side refuses it as well.
export const KEYWORD_MAX_LENGTH = 500;

// Ctrl+K (Cmd+K) anywhere, or "/" when no text field has the focus, goes to the search box.
export function isSearchShortcut(
  event: { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean },
  focused: { tagName?: string; isContentEditable?: boolean } | null,
): boolean {
  if (event.altKey) return false;
  if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === "k") return true;
  if (event.key !== "/" || event.ctrlKey || event.metaKey) return false;
  const editable =
    ["INPUT", "TEXTAREA", "SELECT"].includes(focused?.tagName ?? "") || focused?.isContentEditable === true;
  return !editable;
}

// The keyword is tested without its surrounding white space but sent as typed.
export function searchArgs(keyword: string): { model: { keyword: string; top: number } } | null {
  return keyword.trim() === "" ? null : { model: { keyword, top: SEARCH_TOP } };
}

export function toCard(result: ZelvoResult): Card {
  return {
    name: result.name,
    path: result.path,
    cover: result.thumbnail,
    desc: result.desc,
    score: result.score,
  };
}

// "<description> | <score>", either side empty when the record has none.
export function cardCaption(card: Card): string {
  const text = (value: unknown) => (value === null || value === undefined ? "" : String(value));
  return `${text(card.desc)} | ${text(card.score)}`;
}

// The path up to, not including, its last separator; "" when it has none, which the
// opener then refuses, so the user sees the failure.
export function containingDir(path: string, separator: string): string {
  const at = path.lastIndexOf(separator);
  return at < 0 ? "" : path.slice(0, at);
}

export interface SearchState {
  loading: boolean;
  results: Card[];
  error: string;
}

export const INITIAL_SEARCH_STATE: SearchState = { loading: false, results: [], error: "" };

// Runs searches and keeps the page state. Searches may overlap; only the answer to the
// latest one is shown, so a slow earlier answer cannot replace the results of the search
// the user made after it. Listeners are called after every change of the state.
export class SearchSession {
  private current: SearchState = INITIAL_SEARCH_STATE;
  private latest = 0;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly send: (args: { model: { keyword: string; top: number } }) => Promise<ZelvoResult[]>) {}

  get state(): SearchState {
    return this.current;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  getState = (): SearchState => this.current;

  async search(keyword: string): Promise<void> {
    const ticket = ++this.latest;
    const args = searchArgs(keyword);
    if (args === null) {
      this.update({ loading: false, results: [], error: "" });
      return;
    }
    this.update({ ...this.current, loading: true, error: "" });
    let next: SearchState;
    try {
      const answer = await this.send(args);
      next = { loading: false, results: answer.map(toCard), error: "" };
    } catch (failure) {
      next = { ...this.current, loading: false, error: errorMessage(failure) ?? "" };
    }
    if (ticket === this.latest) this.update(next);
  }

  private update(next: SearchState): void {
    this.current = next;
    for (const listener of this.listeners) listener();
  }
}
