import { describe, expect, it } from "vitest";
import { Bridge } from "./bridge";

function recordingChannel() {
  const sent: { id: number; cmd: string; args: Record<string, unknown> }[] = [];
  return { sent, channel: { postMessage: (text: string) => sent.push(JSON.parse(text)) } };
}

describe("Bridge", () => {
  it("sends each call with its own id and resolves or rejects by the reply's id", async () => {
    const { sent, channel } = recordingChannel();
    const bridge = new Bridge(channel);
    const first = bridge.invoke("is_portable");
    const second = bridge.invoke("change_hold_threshold_ms_setting", { ms: -5 });
    expect(sent.map((m) => m.cmd)).toEqual(["is_portable", "change_hold_threshold_ms_setting"]);
    expect(sent[1].args).toEqual({ ms: -5 });
    bridge.receive({ kind: "reply", id: sent[1].id, ok: false, value: "refused" });
    bridge.receive({ kind: "reply", id: sent[0].id, ok: true, value: false });
    await expect(first).resolves.toBe(false);
    await expect(second).rejects.toBe("refused");
  });

  it("delivers an event to the handlers of its name only, until they unlisten", async () => {
    const { sent, channel } = recordingChannel();
    const bridge = new Bridge(channel);
    const seen: unknown[] = [];
    const subscribing = bridge.listen("show-overlay", (e) => seen.push(e.payload));
    bridge.receive({ kind: "reply", id: sent[0].id, ok: true, value: 1 });
    const unlisten = await subscribing;
    expect(sent[0]).toMatchObject({ cmd: "plugin:event|listen", args: { event: "show-overlay" } });

    bridge.receive({ kind: "event", event: "hide-overlay", payload: null });
    bridge.receive({ kind: "event", event: "show-overlay", payload: "recording" });
    expect(seen).toEqual(["recording"]);

    const stopping = unlisten();
    bridge.receive({ kind: "reply", id: sent[1].id, ok: true, value: null });
    await stopping;
    bridge.receive({ kind: "event", event: "show-overlay", payload: "streaming" });
    expect(seen).toEqual(["recording"]);
  });

  it("ignores a reply for a call it does not know", () => {
    const { channel } = recordingChannel();
    const bridge = new Bridge(channel);
    expect(() => bridge.receive({ kind: "reply", id: 99, ok: true, value: null })).not.toThrow();
  });
});
