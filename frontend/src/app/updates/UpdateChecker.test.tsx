import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterAll, afterEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import { installFakeNative, Refusal, settle } from "../../testing/fakeNative";
import { Footer } from "../Footer";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// The toaster removes a closed toast on a timer of its own (200 ms); let those timers run
// while the page environment still exists rather than after it is torn down.
afterAll(async () => {
  await new Promise((resolve) => setTimeout(resolve, 300));
});

function native(check: () => unknown) {
  return installFakeNative({
    get_app_settings: () => ({ bindings: {}, update_checks_enabled: true }),
    get_default_settings: () => ({ bindings: {} }),
    is_update_checks_locked: () => false,
    check_custom_sounds: () => ({ start: false, stop: false }),
    get_available_models: () => [],
    get_current_model: () => "",
    get_transcription_model_status: () => null,
    is_recording: () => false,
    "plugin:app|version": () => "0.3.1",
    "plugin:updater|check": check,
  });
}

describe("the footer's update control", () => {
  it("is hidden, with its separator, in a build without an update endpoint", async () => {
    const fake = native(() => {
      throw new Refusal("Updater does not have any endpoints set.");
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(console, "log").mockImplementation(() => {});
    const { container } = render(<Footer />);
    await act(() => settle(30));
    expect(fake.callsOf("plugin:updater|check")).toHaveLength(1);
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
    expect(container.querySelector("footer")!.textContent).not.toContain("•");
    expect(container.textContent).toContain("v0.3.1");
    expect(console.error).not.toHaveBeenCalledWith("Failed to check for updates:", expect.anything());
  });

  it("says so when a check asked for by the user fails", async () => {
    let calls = 0;
    native(() => {
      calls += 1;
      if (calls > 1) throw new Refusal("Update check at https://updates.example failed: Couldn't resolve host name");
      return null;
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <>
        <Toaster />
        <Footer />
      </>,
    );
    await act(() => settle(30));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
      await settle(20);
    });
    expect(await screen.findByText("Could not check for updates")).toBeTruthy();
  });
});
