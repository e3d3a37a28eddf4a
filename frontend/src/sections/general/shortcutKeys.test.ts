import { describe, expect, it } from "vitest";
import {
  EMPTY_HOOK_RECORDING,
  EMPTY_RECORDING,
  formatShortcut,
  hasSidedModifier,
  sidelessShortcut,
  hookEvent,
  keyName,
  pressKey,
  releaseKey,
  type HookKeyEvent,
  type HookRecording,
} from "./shortcutKeys";

describe("key naming", () => {
  it.each([
    [{ code: "F12", key: "F12" }, "f12"],
    [{ code: "KeyK", key: "k" }, "k"],
    [{ code: "Digit7", key: "7" }, "7"],
    [{ code: "Numpad3", key: "3" }, "numpad 3"],
    [{ code: "ShiftLeft", key: "Shift" }, "shift"],
    [{ code: "AltRight", key: "Alt" }, "option"],
    [{ code: "MetaLeft", key: "Meta" }, "command"],
    [{ code: "Escape", key: "Escape" }, "esc"],
    [{ code: "NumpadAdd", key: "+" }, "numpad +"],
    [{ code: "Backslash", key: "\\" }, "\\"],
    [{ code: "IntlBackslash", key: "<" }, "intlbackslash"],
    [{ code: "", key: "Control" }, "ctrl"],
    [{ code: "", key: " " }, "space"],
    [{ code: "", key: "Ä" }, "ä"],
    [{ code: "", key: "", keyCode: 229 }, "unknown-229"],
  ])("%o is %s", (event, name) => expect(keyName(event)).toBe(name));
});

describe("shell back-end recording", () => {
  type Step = [("down" | "up"), string];
  const run = (steps: Step[]) => {
    let state = EMPTY_RECORDING;
    const commits: string[] = [];
    for (const [kind, key] of steps) {
      if (kind === "down") state = pressKey(state, key);
      else {
        const out = releaseKey(state, key);
        state = out.state;
        if (out.commit) commits.push(out.commit);
      }
    }
    return commits;
  };

  it.each<[Step[], string[]]>([
    [[["down", "option"], ["down", "space"], ["up", "space"], ["up", "option"]], ["option+space"]],
    [[["down", "k"], ["down", "command"], ["up", "k"], ["up", "command"]], ["command+k"]],
    [[["down", "shift"], ["down", "ctrl"], ["up", "shift"], ["up", "ctrl"]], ["shift+ctrl"]],
    [[["down", "ctrl"], ["down", "a"], ["up", "a"], ["down", "b"], ["up", "b"], ["up", "ctrl"]], ["ctrl+a+b"]],
    [[["down", "shift"], ["up", "shift"]], ["shift"]],
    // An auto-repeated key is added once; releasing A while Control stays down does not commit.
    [[["down", "ctrl"], ["down", "a"], ["down", "a"], ["up", "a"]], []],
    [[["down", "esc"], ["up", "esc"]], ["esc"]],
  ])("%j records %j", (steps, commits) => expect(run(steps)).toEqual(commits));
});

describe("own hook recording", () => {
  const down = (hotkey: string, key: string | null, modifiers: string[]): HookKeyEvent => ({
    hotkey_string: hotkey, key, modifiers, is_key_down: true,
  });
  const up = (hotkey: string, key: string | null, modifiers: string[]): HookKeyEvent => ({
    hotkey_string: hotkey, key, modifiers, is_key_down: false,
  });
  const run = (events: HookKeyEvent[]) => {
    let state: HookRecording = EMPTY_HOOK_RECORDING;
    for (const event of events) {
      const out = hookEvent(state, event);
      state = out.state;
      if (out.commit) return { commit: out.commit, display: state.display };
    }
    return { commit: undefined, display: state.display };
  };

  it("commits on the main key's release while modifiers are held", () => {
    expect(run([down("option_left", null, ["option"]), down("option_left+space", "space", ["option"]), up("option_left", "space", ["option"])]).commit).toBe(
      "option_left+space",
    );
  });

  it("commits the last combination with the main key when a modifier is released first", () => {
    const events = [
      down("command", null, ["command"]),
      down("command+shift", null, ["command", "shift"]),
      down("command+shift+k", "k", ["command", "shift"]),
      up("shift+k", null, ["shift"]),
      up("k", "k", []),
    ];
    expect(run(events).commit).toBe("command+shift+k");
  });

  it("commits modifiers alone once all are released", () => {
    expect(run([down("command", null, ["command"]), down("command+shift", null, ["command", "shift"]), up("command", null, ["command"]), up("", null, [])]).commit).toBe(
      "command+shift",
    );
    expect(run([down("fn", null, ["fn"]), up("", null, [])]).commit).toBe("fn");
  });

  it("shows the combination seen on each key-down", () => {
    expect(run([down("ctrl", null, ["ctrl"])])).toEqual({ commit: undefined, display: "ctrl" });
  });
});

describe("shortcut display", () => {
  it.each([
    ["option+space", "Option + Space"],
    ["command_left+shift+k", "Left Command + Shift + K"],
    ["ctrl+pageup", "Ctrl + Page Up"],
    ["fn", "fn"],
    ["f5+numpad 1", "F5 + Numpad 1"],
    ["", ""],
  ])("on macOS %s shows as %s", (stored, shown) => expect(formatShortcut(stored, "macos")).toBe(shown));

  it.each([
    ["option+space", "Alt + Space"],
    ["ctrl+option+shift+space", "Ctrl + Alt + Shift + Space"],
    ["option_left+a", "Left Alt + A"],
    ["command_left+shift+k", "Left Super + Shift + K"],
    ["control_right+super+f5", "Right Ctrl + Super + F5"],
    ["ctrl+pageup", "Ctrl + Page Up"],
  ])("on Linux %s shows as %s", (stored, shown) => expect(formatShortcut(stored, "linux")).toBe(shown));
});

describe("side-less modifiers", () => {
  it.each([
    ["ctrl_left+space", "ctrl+space", true],
    ["option_right+shift_left+k", "option+shift+k", true],
    ["ctrl_left+ctrl_right+a", "ctrl+a", true],
    ["ctrl+option+space", "ctrl+option+space", false],
  ])("%s becomes %s", (stored, sideless, sided) => {
    expect(sidelessShortcut(stored)).toBe(sideless);
    expect(hasSidedModifier(stored)).toBe(sided);
  });
});
