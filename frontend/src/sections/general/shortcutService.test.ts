import { describe, expect, it } from "vitest";
import { swayKeys } from "./shortcutService";

describe("a stored shortcut in sway's key syntax", () => {
  it.each([
    ["ctrl+option+space", "Ctrl+Alt+space"],
    ["ctrl+alt+shift+space", "Ctrl+Alt+Shift+space"],
    ["command+shift+f9", "Mod4+Shift+F9"],
    ["ctrl_left+enter", "Ctrl+Return"],
    ["super+pageup", "Mod4+Page_Up"],
    ["escape", "Ctrl+Alt+Escape"],
    ["esc", "Ctrl+Alt+Escape"],
  ])("%s", (stored, sway) => {
    expect(swayKeys(stored)).toBe(sway);
  });
});
