import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Bridge } from "./bridge";
import { COMMAND_NAMES, commands, nativeEvents } from "@generated/bindings";

type Sent = { id: number; cmd: string; args: Record<string, unknown> };

// The generated command object over a bridge whose channel records what the page sends.
function installBridge() {
  const sent: Sent[] = [];
  const bridge = new Bridge({ postMessage: (text: string) => sent.push(JSON.parse(text)) });
  (globalThis as unknown as { __PARLEN__?: Bridge }).__PARLEN__ = bridge;
  const answer = (ok: boolean, value: unknown) => bridge.receive({ kind: "reply", id: sent.at(-1)!.id, ok, value });
  return { sent, bridge, answer };
}

describe("generated command bindings", () => {
  let page: ReturnType<typeof installBridge>;
  beforeEach(() => {
    page = installBridge();
  });
  afterEach(() => {
    delete (globalThis as unknown as { __PARLEN__?: Bridge }).__PARLEN__;
  });

  it("lists every command of the protocol once", () => {
    expect(COMMAND_NAMES).toHaveLength(126);
    expect(new Set(COMMAND_NAMES).size).toBe(126);
    expect(COMMAND_NAMES[0]).toBe("change_binding");
    expect(COMMAND_NAMES.at(-1)).toBe("get_desktop_session");
  });

  it("sends a command by name with its arguments under their camelCase keys", async () => {
    const call = commands.changePostProcessApiKeySetting("openai", "sk-test");
    expect(page.sent[0]).toMatchObject({
      cmd: "change_post_process_api_key_setting",
      args: { providerId: "openai", apiKey: "sk-test" },
    });
    page.answer(true, null);
    await expect(call).resolves.toEqual({ status: "ok", data: null });
  });

  it("turns a refusal of an outcome command into an error result", async () => {
    const call = commands.changeHoldThresholdMsSetting(-1);
    page.answer(false, "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid value");
    await expect(call).resolves.toEqual({
      status: "error",
      error: "invalid args `ms` for command `change_hold_threshold_ms_setting`: invalid value",
    });
  });

  it("rethrows a failure of the bridge itself unchanged", async () => {
    const failure = new Error("bridge down");
    const call = commands.getAppSettings();
    page.answer(false, failure);
    await expect(call).rejects.toBe(failure);
  });

  it("returns plain values and throws the refusal of a value command", async () => {
    const value = commands.isPortable();
    page.answer(true, true);
    await expect(value).resolves.toBe(true);

    const refused = commands.setModelUnloadTimeout("min_2" as never);
    page.answer(false, "unknown variant");
    await expect(refused).rejects.toBe("unknown variant");
  });

  it("sends an empty object for a command without arguments", async () => {
    const call = commands.cancelOperation();
    expect(page.sent[0]).toMatchObject({ cmd: "cancel_operation", args: {} });
    page.answer(true, null);
    await expect(call).resolves.toBeUndefined();
  });

  it("subscribes to a typed event under its kebab-case name", async () => {
    const seen: unknown[] = [];
    const subscribing = nativeEvents.historyUpdatePayload.listen((event) => seen.push(event.payload));
    expect(page.sent[0]).toMatchObject({ cmd: "plugin:event|listen", args: { event: "history-update-payload" } });
    page.answer(true, 1);
    await subscribing;
    page.bridge.receive({ kind: "event", event: "history-update-payload", payload: { action: "deleted", id: 4 } });
    expect(seen).toEqual([{ action: "deleted", id: 4 }]);
  });
});
