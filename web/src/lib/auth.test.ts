import { beforeEach, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../../test/fake-bridge.cjs";

const KEY = "  sk-typed-key ";
let fake: FakeShell;
let auth: typeof import("@/lib/auth");

beforeEach(async () => {
  vi.resetModules();
  fake = installFakeShell({ base_url: "http://127.0.0.1:7777" });
  auth = await import("@/lib/auth");
});

const answer = (status: number, body: string) => () => Promise.resolve({ status, statusText: "", headers: [], body });

it.each([
  ["a 200 answer stores its token and record", answer(200, '{"token":"tok-1","name":"u"}'),
    { title: "Success", description: "API Key saved successfully", variant: "default" }],
  ["a refused key shows the service's body", answer(401, "invalid apikey"),
    { title: "Error", description: "invalid apikey", variant: "destructive" }],
  ["an empty refusal falls back to the fixed text", answer(500, ""),
    { title: "Error", description: "Failed to save API Key", variant: "destructive" }],
  ["a 200 answer that is not JSON shows the reader's message", answer(200, "<html>"),
    { title: "Error", description: expect.stringContaining("JSON"), variant: "destructive" }],
  ["a request the HTTP plugin fails shows the fixed text", () => Promise.reject(`error sending request for ${KEY}`),
    { title: "Error", description: "Failed to save API Key", variant: "destructive" }],
])("%s", async (_name, http, outcome) => {
  fake.http = http;
  const result = await auth.saveApiKey(KEY);
  await new Promise((resolve) => setTimeout(resolve, 0));
  expect(result).toEqual(outcome);
  expect(result.description).not.toContain(KEY.trim());

  const [request] = fake.callsOf("plugin:http|fetch");
  expect(request.clientConfig).toMatchObject({
    method: "GET",
    url: "http://127.0.0.1:7777/api/check_apikey/v1",
    headers: [["Authorization", "Bearer " + KEY], ["Content-Type", "application/json"]],
  });
  const stored = fake.stores["Auth.json"] ?? {};
  if (result.title === "Success") {
    expect(stored).toEqual({ apikey: "tok-1", user: { token: "tok-1", name: "u" } });
    expect(fake.callsOf("after_apikey_set")).toEqual([{}]);
  } else {
    expect(stored).toEqual({});
    expect(fake.callsOf("after_apikey_set")).toEqual([]);
  }
});

it("a second valid key replaces the stored token and record", async () => {
  fake.http = answer(200, '{"token":"tok-1"}');
  await auth.saveApiKey("one");
  fake.http = answer(200, '{"token":"tok-2","plan":"p"}');
  await auth.saveApiKey("two");
  await new Promise((resolve) => setTimeout(resolve, 0));
  expect(fake.stores["Auth.json"]).toEqual({ apikey: "tok-2", user: { token: "tok-2", plan: "p" } });
  expect(fake.callsOf("after_apikey_set")).toHaveLength(2);
  expect(await auth.getApikey()).toBe("tok-2");
});
