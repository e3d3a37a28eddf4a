import { describe, expect, it } from "vitest";
import { channelToSetting, channelValues, shownChannel, wireDevice } from "./channels";

describe("input channel", () => {
  it("offers the average and one entry per channel", () => {
    expect(channelValues(2)).toEqual(["average", "0", "1"]);
  });

  it.each([
    [3, 2, "average"],
    [null, 2, "average"],
    [undefined, 4, "average"],
    [1, 2, "1"],
    [0, 2, "0"],
  ])("stored %s with %i channels shows %s", (stored, count, shown) => expect(shownChannel(stored, count)).toBe(shown));

  it("sends no channel for the average and an integer otherwise", () => {
    expect(channelToSetting("average")).toBeNull();
    expect(channelToSetting("1")).toBe(1);
  });

  it.each([["Default", "default"], [null, "default"], ["", "default"], ["USB Mic", "USB Mic"]])("device %s is %s", (name, wire) =>
    expect(wireDevice(name)).toBe(wire),
  );
});
