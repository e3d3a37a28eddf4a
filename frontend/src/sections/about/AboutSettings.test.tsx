import { act, cleanup, render, screen } from "@testing-library/react";
import { readFileSync } from "node:fs";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import { installFakeNative, settle } from "../../testing/fakeNative";
import { AboutSettings } from "./AboutSettings";

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// The version the top-level CMakeLists.txt gives its project.
function projectVersion(): string {
  // Vitest runs in the front-end's folder.
  const text = readFileSync(`${process.cwd()}/../CMakeLists.txt`, "utf8");
  return /project\(parlen VERSION ([0-9.]+)/.exec(text)?.[1] ?? "";
}

describe("About", () => {
  it("shows the project's version when the shell cannot tell its own", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    installFakeNative({ get_app_settings: () => ({ bindings: {}, app_language: "en" }) });
    render(<AboutSettings />);
    await act(() => settle(20));
    expect(projectVersion()).not.toBe("");
    expect(screen.getByText(`v${projectVersion()}`)).toBeTruthy();
  });
});
