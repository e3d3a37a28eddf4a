import { describe, expect, it } from "vitest";
import { installFakeNative, settle, type FakeNative } from "../testing/fakeNative";
import { listenEvent } from "./native";

// The subscriptions the native side still holds: each listen's handler, less those unlistened.
const liveSubscriptions = (native: FakeNative) => {
  const ended = new Set(native.callsOf("plugin:event|unlisten").map((args) => args.eventId));
  return native.callsOf("plugin:event|listen").filter((args) => !ended.has(args.handler));
};

describe("event subscriptions", () => {
  it.each([
    ["before the native side has set it up", false],
    ["once it is set up", true],
  ])("released %s, it ends on the native side and hears nothing more", async (_when, waitForSetUp) => {
    const native = installFakeNative();
    const heard: unknown[] = [];
    const release = listenEvent("history-update-payload", (payload) => heard.push(payload));
    if (waitForSetUp) await settle();
    release();
    await settle();
    native.emit("history-update-payload", { action: "deleted", id: 1 });
    expect(heard).toEqual([]);
    expect(native.callsOf("plugin:event|listen")).toHaveLength(1);
    expect(liveSubscriptions(native)).toEqual([]);
  });
});
