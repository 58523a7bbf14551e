// The API key: checked against the service through the shell's HTTP plugin, then stored
// in "Auth.json" as the service's answer. The key is written to no log and shown in no
// message.

import { httpFetch, invoke, serviceBaseUrl, store } from "@/lib/bridge";
import { rescanAll } from "@/lib/imgdir";

export const AUTH_STORE = "Auth.json";
export const CHECK_APIKEY_PATH = "/api/check_apikey/v1";

export interface UserRecord {
  token: string;
  [field: string]: unknown;
}

// The user record when the service answers 200; otherwise the answer's body as text. A 200
// body that is not JSON rejects with the reader's message.
export async function checkApiKey(key: string): Promise<UserRecord | string> {
  const response = await httpFetch(serviceBaseUrl() + CHECK_APIKEY_PATH, {
    method: "GET",
    headers: { Authorization: "Bearer " + key, "Content-Type": "application/json" },
  });
  if (response.status !== 200) return response.text();
  const record = await response.json<unknown>();
  if (typeof record === "string") return record;
  if (typeof record !== "object" || record === null || typeof (record as UserRecord).token !== "string") {
    throw new Error("The service's answer holds no token");
  }
  return record as UserRecord;
}

export function getApikey(): Promise<string | undefined> {
  return store(AUTH_STORE).get<string>("apikey");
}

export async function saveUserInfo(record: UserRecord): Promise<void> {
  const auth = store(AUTH_STORE);
  await auth.set("apikey", record.token);
  await auth.set("user", record);
  // Once the new client stands, the folders are looked at again: pictures found while no
  // key was saved, or stored without search data, are indexed now.
  invoke("after_apikey_set")
    .then(() => rescanAll())
    .catch(() => {});
}

// The message of a failed save: the reader's or the service's text; none for a refusal of
// the shell's HTTP plugin, whose texts are not meant for the user.
export function saveFailureMessage(error: unknown): string {
  return (error instanceof Error && error.message) || "Failed to save API Key";
}

export interface SaveOutcome {
  title: string;
  description: string;
  variant: "default" | "destructive";
}

// The "Save API Key" button: check the key; on success store the answer (not awaited) and
// report success; otherwise report the failure and store nothing.
export async function saveApiKey(key: string): Promise<SaveOutcome> {
  try {
    const result = await checkApiKey(key);
    if (typeof result === "string") throw new Error(result);
    saveUserInfo(result).catch(() => {});
    return { title: "Success", description: "API Key saved successfully", variant: "default" };
  } catch (error) {
    return { title: "Error", description: saveFailureMessage(error), variant: "destructive" };
  }
}
