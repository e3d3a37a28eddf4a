// The keys of a list that opens from a button or a text box, as users know them from other
// programs: Enter, Space, Down or Up open it with the focus on the chosen option, the arrows,
// Home and End move among the options, Enter picks one, Escape closes the list, and after a pick
// or Escape the focus is back on the control the list opened from. Tab leaves the list: its
// options take the focus only from these keys.
import { useEffect, useRef, type KeyboardEvent, type RefObject } from "react";

type Start = "chosen" | "first" | "last";

export interface ListKeys {
  list: RefObject<HTMLDivElement | null>;
  // On the button or text box that opens the list; `openKeys` false leaves Enter and Space to a
  // text box.
  onTriggerKeyDown: (event: KeyboardEvent) => void;
  // On the list: the moves among its options, the pick and Escape.
  onListKeyDown: (event: KeyboardEvent) => void;
  // True while the focus is being given back, for a control that opens its list on focus.
  givingBack: () => boolean;
}

function options(list: HTMLElement | null): HTMLElement[] {
  if (!list) return [];
  return [...list.querySelectorAll<HTMLElement>('[role="option"]')].filter(
    (o) => !(o as HTMLButtonElement).disabled && o.getAttribute("aria-disabled") !== "true",
  );
}

function focusOption(list: HTMLElement | null, start: Start) {
  const all = options(list);
  const target = start === "last" ? all.at(-1) : start === "first" ? all[0] : (all.find((o) => o.getAttribute("aria-selected") === "true") ?? all[0]);
  target?.focus();
}

export function useListKeys({
  open,
  onOpen,
  onClose,
  trigger,
  openKeys = true,
  focusOnOpen = true,
}: {
  open: boolean;
  onOpen: () => void;
  onClose: () => void;
  trigger: RefObject<HTMLElement | null>;
  openKeys?: boolean;
  // False where the list brings its own field to type into, which takes the focus.
  focusOnOpen?: boolean;
}): ListKeys {
  const list = useRef<HTMLDivElement>(null);
  const startAt = useRef<Start | null>(null);
  const giveBack = useRef(false);
  const returning = useRef(false);
  const held = useRef(false);

  useEffect(() => {
    if (open && startAt.current) {
      focusOption(list.current, startAt.current);
      startAt.current = null;
    }
    // A control disabled while its pick is saved loses the focus; it takes it back once it is
    // usable again, unless the user has moved on meanwhile.
    const control = trigger.current as HTMLButtonElement | null;
    if (!control || open) return;
    if (held.current && control.disabled) {
      held.current = false;
      giveBack.current = true;
    } else if (held.current && document.activeElement !== control) {
      held.current = false;
    }
    if (giveBack.current && !control.disabled) {
      giveBack.current = false;
      if (document.activeElement && document.activeElement !== document.body) return;
      returning.current = true;
      control.focus();
      returning.current = false;
      held.current = true;
    }
  });

  const onTriggerKeyDown = (event: KeyboardEvent) => {
    const key = event.key;
    if (key === "Escape") {
      if (!open) return;
      event.preventDefault();
      event.stopPropagation();
      onClose();
      return;
    }
    const opener = key === "ArrowDown" || key === "ArrowUp" || (openKeys && (key === "Enter" || key === " "));
    if (!opener) return;
    const start: Start = key === "ArrowUp" ? "last" : "chosen";
    if (open) {
      // Enter or Space on the button of an open list closes it, as a press does.
      if (key !== "ArrowDown" && key !== "ArrowUp") return;
      event.preventDefault();
      focusOption(list.current, start);
      return;
    }
    event.preventDefault();
    startAt.current = focusOnOpen ? start : null;
    onOpen();
  };

  const onListKeyDown = (event: KeyboardEvent) => {
    const key = event.key;
    if (key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      giveBack.current = true;
      onClose();
      return;
    }
    if (key === "Enter" || key === " ") {
      // The option's own press picks it; the focus comes back once the list is gone.
      giveBack.current = true;
      return;
    }
    const all = options(list.current);
    if (all.length === 0) return;
    const at = all.indexOf(document.activeElement as HTMLElement);
    let next: number;
    if (key === "ArrowDown") next = at < 0 ? 0 : Math.min(all.length - 1, at + 1);
    else if (key === "ArrowUp") next = at < 0 ? all.length - 1 : Math.max(0, at - 1);
    else if (key === "Home") next = 0;
    else if (key === "End") next = all.length - 1;
    else return;
    event.preventDefault();
    all[next].focus();
  };

  return { list, onTriggerKeyDown, onListKeyDown, givingBack: () => returning.current };
}
