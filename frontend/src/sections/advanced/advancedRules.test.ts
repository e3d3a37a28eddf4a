import { describe, expect, it } from "vitest";
import {
  autoSubmitShown,
  autoSubmitWrites,
  canAddWord,
  cleanCustomWord,
  ortOptions,
  parseHistoryLimit,
  pasteMethodValues,
  typingToolValues,
  whisperChoice,
  whisperOptions,
  whisperShown,
} from "./advancedRules";

describe("custom words", () => {
  it.each([
    ["  New   York  City ", "New York City"],
    [`"<Parlen>"`, "Parlen"],
    ["O'Brien", "OBrien"],
    ["tab\there", "tab here"],
  ])("%j is stored as %j", (typed, stored) => expect(cleanCustomWord(typed)).toBe(stored));

  it("refuses empty and over-long words", () => {
    expect(canAddWord("")).toBe(false);
    expect(canAddWord("x".repeat(50))).toBe(true);
    expect(canAddWord("x".repeat(51))).toBe(false);
  });
});

describe("history limit", () => {
  it.each([
    ["12", 12],
    ["7.9", 7],
    ["0", 0],
    ["2000", 2000],
    ["-1", undefined],
    ["", undefined],
    ["abc", undefined],
  ])("%j gives %s", (typed, limit) => expect(parseHistoryLimit(typed)).toBe(limit));
});

describe("auto submit", () => {
  it("shows the key only while auto submit is on", () => {
    expect(autoSubmitShown(true, undefined)).toBe("enter");
    expect(autoSubmitShown(false, "ctrl_enter")).toBe("off");
  });

  it("turns auto submit on after the key only when it was off", () => {
    expect(autoSubmitWrites("enter", false)).toEqual([["auto_submit_key", "enter"], ["auto_submit", true]]);
    expect(autoSubmitWrites("ctrl_enter", true)).toEqual([["auto_submit_key", "ctrl_enter"]]);
    expect(autoSubmitWrites("off", true)).toEqual([["auto_submit", false]]);
  });
});

describe("paste methods", () => {
  it("lists Direct, not selectable, only while it is stored", () => {
    expect(pasteMethodValues("direct")).toEqual([{ value: "ctrl_v" }, { value: "direct", disabled: true }, { value: "none" }]);
    expect(pasteMethodValues("ctrl_v").map((o) => o.value)).toEqual(["ctrl_v", "none"]);
  });

  it("offers every method of the platform on Linux, each selectable", () => {
    for (const stored of ["ctrl_v", "direct", "external_script", undefined])
      expect(pasteMethodValues(stored, "linux")).toEqual(
        ["auto", "ctrl_v", "ctrl_shift_v", "shift_insert", "direct", "external_script", "none"].map((value) => ({ value })),
      );
  });

  it("lists the typing tools found, and a stored one that is not", () => {
    expect(typingToolValues(["auto", "wtype", "xdotool"], "auto")).toEqual([{ value: "auto" }, { value: "wtype" }, { value: "xdotool" }]);
    expect(typingToolValues(["auto"], "ydotool")).toEqual([{ value: "auto" }, { value: "ydotool", missing: true }]);
    expect(typingToolValues(null, "ydotool")).toEqual([{ value: "auto" }, { value: "ydotool" }]);
    expect(typingToolValues(null, undefined)).toEqual([{ value: "auto" }]);
  });
});

describe("accelerators", () => {
  const labels = { auto: "Auto", cpu: "CPU" };
  const answer = {
    transcribe: ["auto", "cpu", "gpu"],
    ort: ["cpu"],
    gpu_devices: [
      { id: '["Vulkan","id","0"]', name: "Radeon", total_vram_mb: 8192 },
      { id: "x", name: "Small", total_vram_mb: 512 },
    ],
  };

  it("lists auto, one entry per GPU with its memory, then CPU", () => {
    expect(whisperOptions(answer, labels)).toEqual([
      { value: "auto", label: "Auto" },
      { value: 'gpu:["Vulkan","id","0"]', label: "Radeon (8.0 GB)" },
      { value: "gpu:x", label: "Small (512 MB)" },
      { value: "cpu", label: "CPU" },
    ]);
  });

  it("shows Auto for a stored GPU the answer does not offer", () => {
    const options = whisperOptions({ ...answer, transcribe: ["auto", "cpu"] }, labels);
    expect(whisperShown("gpu", "x", options)).toBe("auto");
    expect(whisperShown("gpu", "x", whisperOptions(answer, labels))).toBe("gpu:x");
    expect(whisperShown("cpu", null, [])).toBeNull();
  });

  it("splits a pick into accelerator and device", () => {
    expect(whisperChoice('gpu:["Vulkan","id","0"]')).toEqual({ accelerator: "gpu", device: '["Vulkan","id","0"]' });
    expect(whisperChoice("cpu")).toEqual({ accelerator: "cpu", device: null });
    expect(whisperChoice("auto")).toEqual({ accelerator: "auto", device: null });
  });

  it("puts auto in front of the ONNX list", () => {
    expect(ortOptions({ ...answer, ort: ["cpu"] }).map((o) => o.value)).toEqual(["auto", "cpu"]);
    expect(ortOptions({ ...answer, ort: ["cpu", "cuda", "npu"] }).map((o) => o.label)).toEqual(["Auto", "CPU", "CUDA", "npu"]);
  });
});
