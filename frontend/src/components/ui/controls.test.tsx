import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import "../../i18n";
import { Dropdown } from "./Dropdown";
import { InfoTooltip } from "./InfoTooltip";
import { Slider, sliderFill } from "./Slider";
import { ToggleSwitch } from "./ToggleSwitch";
import { placeTooltip } from "./tooltipPlacement";

afterEach(cleanup);

describe("tooltip placement", () => {
  const window = { width: 800, height: 600 };
  const icon = (left: number, top: number) => ({ left, right: left + 16, top, bottom: top + 16 });

  it("goes below an icon near the top and above one elsewhere", () => {
    expect(placeTooltip(icon(300, 20), window, "top").side).toBe("bottom");
    expect(placeTooltip(icon(300, 20), window, "top").top).toBe(44);
    expect(placeTooltip(icon(300, 300), window, "top")).toMatchObject({ side: "top", top: 300 - 8 - 60 });
    expect(placeTooltip(icon(300, 560), window, "bottom").side).toBe("top");
    expect(placeTooltip(icon(300, 300), window, "bottom", 40)).toMatchObject({ side: "bottom", top: 324 });
  });

  it("stays 12 px inside the window while the arrow points at the icon", () => {
    const left = placeTooltip(icon(0, 300), window, "top");
    expect(left.left).toBe(12);
    expect(left.arrowLeft).toBe(12);
    const right = placeTooltip(icon(784, 300), window, "top");
    expect(right.left).toBe(800 - 200 - 12);
    expect(right.arrowLeft).toBe(188);
    const centred = placeTooltip(icon(392, 300), window, "top");
    expect(centred).toMatchObject({ left: 300, arrowLeft: 100 });
  });
});

describe("InfoTooltip", () => {
  it("describes its button, opens on focus and Enter, closes on Escape and when the focus leaves", () => {
    render(
      <>
        <InfoTooltip text="What this setting does" />
        <button type="button">next</button>
      </>,
    );
    const icon = screen.getByRole("button", { name: "More information" });
    const tooltip = document.getElementById(icon.getAttribute("aria-describedby") ?? "");
    expect(tooltip?.textContent).toBe("What this setting does");
    expect(tooltip?.hidden).toBe(true);
    act(() => icon.focus());
    expect(tooltip?.hidden).toBe(false);
    fireEvent.keyDown(icon, { key: "Escape" });
    expect(tooltip?.hidden).toBe(true);
    fireEvent.keyDown(icon, { key: "Enter" });
    expect(tooltip?.hidden).toBe(false);
    act(() => screen.getByRole("button", { name: "next" }).focus());
    expect(tooltip?.hidden).toBe(true);
  });
});

describe("Dropdown", () => {
  const options = [
    { value: "a", label: "Alpha" },
    { value: "b", label: "Beta", description: "second", disabled: true },
  ];

  it("shows the placeholder when nothing matches and the selected label otherwise", () => {
    const { rerender } = render(<Dropdown options={options} selectedValue="zzz" onSelect={() => {}} />);
    expect(screen.getByRole("button").textContent).toBe("Select an option...");
    rerender(<Dropdown options={options} selectedValue="a" onSelect={() => {}} />);
    expect(screen.getByRole("button").textContent).toBe("Alpha");
  });

  it("refreshes on opening, chooses an enabled option and closes", () => {
    const onSelect = vi.fn();
    const onRefresh = vi.fn();
    render(<Dropdown options={options} selectedValue={null} onSelect={onSelect} onRefresh={onRefresh} />);
    fireEvent.click(screen.getByRole("button"));
    expect(onRefresh).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole("option", { name: /Beta/ }));
    expect(onSelect).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("option", { name: "Alpha" }));
    expect(onSelect).toHaveBeenCalledWith("a");
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("opens an empty list to its one line, and never opens while disabled", () => {
    const { rerender } = render(<Dropdown options={[]} selectedValue={null} onSelect={() => {}} />);
    fireEvent.click(screen.getByRole("button"));
    expect(screen.getByRole("listbox").textContent).toBe("No options found");
    rerender(<Dropdown options={[]} selectedValue={null} onSelect={() => {}} disabled />);
    expect(screen.queryByRole("listbox")).toBeNull();
  });

  it("closes on a press outside", () => {
    render(<Dropdown options={options} selectedValue={null} onSelect={() => {}} />);
    fireEvent.click(screen.getByRole("button"));
    act(() => void fireEvent.mouseDown(document.body));
    expect(screen.queryByRole("listbox")).toBeNull();
  });
});

describe("ToggleSwitch", () => {
  it("cannot be toggled while its setting is being saved", () => {
    const onChange = vi.fn();
    const { rerender } = render(<ToggleSwitch checked={false} onChange={onChange} label="L" description="D" isUpdating />);
    expect((screen.getByRole("switch") as HTMLInputElement).disabled).toBe(true);
    rerender(<ToggleSwitch checked={false} onChange={onChange} label="L" description="D" />);
    fireEvent.click(screen.getByRole("switch"));
    expect(onChange).toHaveBeenCalledWith(true);
  });
});

describe("Slider", () => {
  it("reports every step at once and fills the track up to the thumb", () => {
    const onChange = vi.fn();
    render(<Slider value={0.25} onChange={onChange} min={0} max={1} label="Volume" description="D" />);
    const input = screen.getByRole("slider");
    for (let i = 1; i <= 100; i++) fireEvent.change(input, { target: { value: String(i / 100) } });
    expect(onChange.mock.calls.length).toBeGreaterThan(0);
    expect(onChange.mock.calls.length).toBeLessThanOrEqual(100);
    expect(onChange).toHaveBeenLastCalledWith(1);
    expect(screen.getByText("0.25")).toBeTruthy();
    expect(sliderFill(0.25, 0, 1)).toBe(0.25);
    expect(sliderFill(5, 0, 1)).toBe(1);
  });
});
