import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterAll, describe, expect, it, vi } from "vitest";
import { installFakeNative, quietDesktopAnswers, settle } from "../testing/fakeNative";
import "../i18n";
import App from "./App";

afterAll(cleanup);

describe("App", () => {
  it("shows the main layout, toggles debug mode from the keyboard and answers global events", async () => {
    let debug = false;
    const native = installFakeNative({
      get_app_settings: () => ({ bindings: {}, onboarding_completed: true, debug_mode: debug, post_process_enabled: false }),
      ...quietDesktopAnswers,
      "plugin:app|version": () => {
        throw new Error("no version");
      },
      initialize_input_simulator: () => null,
      initialize_shortcuts: () => null,
      get_available_microphones: () => [],
      get_available_output_devices: () => [],
      change_debug_mode_setting: ({ enabled }) => {
        debug = enabled as boolean;
        return null;
      },
      show_main_window_command: () => null,
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<App platform="linux" />);
    await act(() => settle(20));

    const entries = () => screen.getAllByRole("button", { name: /./ }).filter((b) => b.closest("nav")).map((b) => b.textContent);
    expect(entries()).toEqual(["General", "History", "Models", "Advanced", "About"]);
    expect(screen.getByText("v0.1.2")).toBeTruthy();
    expect(native.callsOf("initialize_input_simulator")).toHaveLength(1);
    expect(native.callsOf("initialize_shortcuts")).toHaveLength(1);

    await act(async () => {
      fireEvent.keyDown(window, { key: "D", shiftKey: true, ctrlKey: true });
      await settle();
    });
    expect(entries()).toContain("Debug");
    fireEvent.click(screen.getByTitle("Debug"));
    expect(screen.getByRole("heading", { name: "Debug", level: 1 })).toBeTruthy();

    // Switching debug mode off hides the entry but keeps the section until another is chosen.
    await act(async () => {
      fireEvent.keyDown(window, { key: "d", shiftKey: true, metaKey: true });
      await settle();
    });
    expect(entries()).not.toContain("Debug");
    expect(screen.getByRole("heading", { name: "Debug", level: 1 })).toBeTruthy();
    expect(native.callsOf("change_debug_mode_setting")).toEqual([{ enabled: true }, { enabled: false }]);

    await act(async () => {
      native.emit("no-model-selected");
      await settle();
    });
    expect(document.querySelector("[data-section=models]")).toBeTruthy();
    expect(native.callsOf("show_main_window_command")).toHaveLength(1);
    expect(await screen.findByText("No model selected")).toBeTruthy();

    // Ctrl+, (the tray's Settings keys) opens the General section; other modifiers leave it be.
    for (const keys of [{ ctrlKey: true, shiftKey: true }, { ctrlKey: true, altKey: true }, { ctrlKey: false }]) {
      fireEvent.keyDown(window, { key: ",", code: "Comma", ...keys });
    }
    expect(document.querySelector("[data-section=models]")).toBeTruthy();
    await act(async () => {
      fireEvent.keyDown(window, { key: ",", code: "Comma", ctrlKey: true });
      await settle();
    });
    expect(document.querySelector("[data-section=models]")).toBeNull();
    expect(screen.getByText("Shortcut Behavior")).toBeTruthy();

    // A transcript kept although the model cut it short is flagged with the native text.
    await act(async () => {
      native.emit("transcription-warning", "The transcript may be cut short: the model stopped at its output limit (x)");
      await settle();
    });
    expect(await screen.findByText("Transcript May Be Incomplete")).toBeTruthy();
    expect(await screen.findByText("The transcript may be cut short: the model stopped at its output limit (x)")).toBeTruthy();

    // A history database the start had to replace is named with where the old one was kept.
    await act(async () => {
      native.emit("start-notice", { kind: "history_reset", detail: "It was kept as /data/history.db.unreadable.x" });
      await settle();
    });
    expect(await screen.findByText("History Could Not Be Read")).toBeTruthy();
    expect(await screen.findByText("It was kept as /data/history.db.unreadable.x")).toBeTruthy();
  });
});
