// Where an information tooltip goes: on its preferred side unless that leaves the window,
// centred on the icon but kept inside the window, with its arrow still on the icon.

export const TOOLTIP_WIDTH = 200;
export const TOOLTIP_FALLBACK_HEIGHT = 60;
const GAP = 8;
const MARGIN = 12;

export interface Rect {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

export interface TooltipPlacement {
  top: number;
  left: number;
  side: "top" | "bottom";
  arrowLeft: number;
}

export function placeTooltip(
  icon: Rect,
  window: { width: number; height: number },
  preferred: "top" | "bottom",
  measuredHeight?: number,
): TooltipPlacement {
  const height = measuredHeight ?? TOOLTIP_FALLBACK_HEIGHT;
  let side: "top" | "bottom";
  if (preferred === "top") side = icon.top - height - GAP < MARGIN ? "bottom" : "top";
  else side = window.height - icon.bottom - height - GAP < MARGIN ? "top" : "bottom";
  const top = side === "bottom" ? icon.bottom + GAP : icon.top - GAP - height;

  const centre = (icon.left + icon.right) / 2;
  let left = centre - TOOLTIP_WIDTH / 2;
  if (left < MARGIN) left = MARGIN;
  else if (left + TOOLTIP_WIDTH > window.width - MARGIN) left = window.width - TOOLTIP_WIDTH - MARGIN;
  const arrowLeft = Math.min(TOOLTIP_WIDTH - MARGIN, Math.max(MARGIN, centre - left));
  return { top, left, side, arrowLeft };
}
