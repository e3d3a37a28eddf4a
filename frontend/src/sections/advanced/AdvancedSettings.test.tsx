import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeNative, settle } from "../../testing/fakeNative";
import "../../i18n";
import { AdvancedSettings } from "./AdvancedSettings";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function shownWith(trayHost: boolean) {
  vi.spyOn(console, "error").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  installFakeNative({
    get_app_settings: () => ({ bindings: {}, show_tray_icon: true, app_language: "en" }),
    is_tray_host_available: () => trayHost,
  });
  const view = render(<AdvancedSettings />);
  await act(() => settle());
  return view.container.textContent ?? "";
}

const noHost = "No tray host was found on this desktop, so the icon cannot be shown.";

describe("Show Tray Icon", () => {
  it("says in the row itself when the desktop has no tray host", async () => {
    expect(await shownWith(false)).toContain(noHost);
  });
  it("keeps its usual hint when there is one", async () => {
    expect(await shownWith(true)).not.toContain(noHost);
  });
});

describe("Typing Tool and Paste Method", () => {
  async function shownWithRoutes(routes: { typing: string; paste_keys: string } | undefined) {
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
    installFakeNative({
      get_app_settings: () => ({ bindings: {}, app_language: "en", paste_method: "auto", typing_tool: "auto" }),
      get_available_typing_tools: () => ["dotool"],
      ...(routes ? { get_delivery_routes: () => routes } : {}),
    });
    const view = render(<AdvancedSettings />);
    await act(() => settle());
    return [...view.container.querySelectorAll("[data-route-note]")].map((note) => note.textContent);
  }

  it("say which way Auto types and the paste keys go in this session", async () => {
    expect(await shownWithRoutes({ typing: "kwin_fake_input", paste_keys: "kwin_fake_input" })).toEqual([
      "The paste keys go through KWin fake input in this session.",
      "Auto types through KWin fake input in this session.",
    ]);
    cleanup();
    expect(await shownWithRoutes({ typing: "wtype", paste_keys: "virtual_keyboard" })).toEqual([
      "The paste keys go through Wayland virtual keyboard in this session.",
      "Auto types through wtype in this session.",
    ]);
  });

  it("say nothing of a way where none works or the native side cannot tell", async () => {
    expect(await shownWithRoutes({ typing: "", paste_keys: "" })).toEqual([]);
    cleanup();
    expect(await shownWithRoutes(undefined)).toEqual([]);
  });
});
