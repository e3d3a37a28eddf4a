import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Toaster } from "sonner";
import { afterAll, afterEach, describe, expect, it, vi } from "vitest";
import "../i18n";
import { createModelStore } from "../stores/modelStore";
import { installFakeNative, Refusal, settle } from "../testing/fakeNative";
import { isNoConnection } from "./downloadFailure";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// The toaster removes a closed toast on a timer of its own (200 ms); let those timers run
// while the page environment still exists rather than after it is torn down.
afterAll(async () => {
  await new Promise((resolve) => setTimeout(resolve, 300));
});

describe("a failed download", () => {
  it.each([
    ["request error: Couldn't resolve host name: Could not resolve host: huggingface.co", true],
    ["request error: Couldn't connect to server: Failed to connect to 127.0.0.1 port 9: Connection refused", true],
    ["request error: Timeout was reached: Connection timed out after 30000 milliseconds", true],
    ["request error: HTTP status 404 Not Found for url (https://huggingface.co/x)", false],
    ["I/O error No space left on device", false],
  ])("%s counts as no connection: %s", (error, offline) => {
    expect(isNoConnection(error)).toBe(offline);
  });

  it("says in words that the hub cannot be reached and opens the models folder from the notice", async () => {
    const native = installFakeNative({
      get_available_models: () => [],
      get_current_model: () => "",
      open_models_folder: () => {
        throw new Refusal("Failed to open models folder: no file manager");
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(<Toaster />);
    const store = createModelStore();
    await act(async () => {
      await store.getState().initialize();
      await settle();
    });
    await act(async () => {
      native.emit("model-download-failed", { model_id: "small", error: "request error: Couldn't resolve host name: Could not resolve host: huggingface.co" });
      await settle();
    });
    expect(await screen.findByText("No connection to the model hub")).toBeTruthy();
    expect(screen.queryByText(/Couldn't resolve/)).toBeNull();
    expect(screen.getByText(/put a model file into the models folder/)).toBeTruthy();

    // The folder that fails to open says so too.
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Open models folder" }));
      await settle();
    });
    expect(native.callsOf("open_models_folder")).toHaveLength(1);
    expect(await screen.findByText("Could not open the folder")).toBeTruthy();
    expect(screen.getByText("Failed to open models folder: no file manager")).toBeTruthy();
  });
});
