import { KEYWORD_MAX_LENGTH } from "@/lib/search";

// The message of a rejected call: commands reject with a plain text, the page's own code
// with an Error. Undefined when the failure carries no message.
export function errorMessage(error: unknown): string | undefined {
  if (typeof error === "string") return error || undefined;
  if (error instanceof Error) return error.message || undefined;
  if (error && typeof error === "object" && "message" in error) {
    const message = (error as { message: unknown }).message;
    if (typeof message === "string" && message) return message;
  }
  return undefined;
}

// What a failure text of the native side means for the user, in words, with what to do
// about it; undefined for a text that needs no explaining. The native texts stay as they
// are (they are what the commands answer); this is said beside them.
export function plainWords(text: string): string | undefined {
  const rules: [RegExp, (m: RegExpMatchArray) => string][] = [
    [/^Authentication error: server not ready$/, () => "No API key is saved yet. Save one on the Token page (App menu), and the pictures are indexed then."],
    [/^Authentication error: apikey has been invalid$/, () => "The service no longer accepts the saved API key. Save a valid key on the Token page (App menu)."],
    [/^rights limit error: /, () => "The service's allowance of indexed pictures for this key is used up, so no more pictures are indexed."],
    [/^Network error: connect to host:(.*) failed$/, (m) => `The service could not be reached (${m[1]}). Check the network connection; nothing was lost.`],
    [/^Internal error: description too long$/, () => `The description is too long. Describe the picture in at most ${KEYWORD_MAX_LENGTH} characters.`],
    [/^Internal error: (.+ is outside your home folder \(.*\)\. .*)$/s, (m) => m[1]],
    [/^forbidden path: (.*)$/, (m) => `${m[1]} lies outside your home folder. Only folders inside it can be watched for changes.`],
    [/^Internal error: .*No such file or directory/, () => "The folder or file does not exist any more."],
    [/^Internal error: .*Permission denied/, () => "The folder or file cannot be read: permission denied."],
  ];
  for (const [pattern, say] of rules) {
    const match = text.match(pattern);
    if (match) return say(match);
  }
  return undefined;
}

// A failure text followed by its meaning in words, when there is one.
export function explained(text: string): string {
  const words = plainWords(text);
  return words ? `${words} (${text})` : text;
}
