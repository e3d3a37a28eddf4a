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
