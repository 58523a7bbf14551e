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
