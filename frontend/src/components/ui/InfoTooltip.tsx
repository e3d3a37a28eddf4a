import { Info } from "lucide-react";
import { useCallback, useEffect, useId, useLayoutEffect, useRef, useState } from "react";
import { createPortal } from "react-dom";
import { useTranslation } from "react-i18next";
import { placeTooltip, TOOLTIP_WIDTH, type TooltipPlacement } from "./tooltipPlacement";

// The description of a setting behind a "More information" button: shown on hover, on focus and
// on Enter or Space, hidden by Escape and when the focus leaves. It stays in the page while
// hidden, so the button is always described by its text.
export function InfoTooltip({ text, position = "top", id }: { text: string; position?: "top" | "bottom"; id?: string }) {
  const { t } = useTranslation();
  const ownId = useId();
  const tooltipId = id ?? ownId;
  const icon = useRef<HTMLSpanElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [placement, setPlacement] = useState<TooltipPlacement | null>(null);

  const place = useCallback(() => {
    if (!icon.current) return;
    const rect = icon.current.getBoundingClientRect();
    const measured = box.current?.getBoundingClientRect().height || undefined;
    setPlacement(placeTooltip(rect, { width: window.innerWidth, height: window.innerHeight }, position, measured));
  }, [position]);

  useLayoutEffect(() => {
    if (open) place();
    else setPlacement(null);
  }, [open, place]);

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (icon.current && !icon.current.contains(event.target as Node)) setOpen(false);
    };
    window.addEventListener("scroll", place, true);
    window.addEventListener("resize", place);
    document.addEventListener("mousedown", outside);
    return () => {
      window.removeEventListener("scroll", place, true);
      window.removeEventListener("resize", place);
      document.removeEventListener("mousedown", outside);
    };
  }, [open, place]);

  return (
    <>
      <span
        ref={icon}
        role="button"
        tabIndex={0}
        aria-label={t("common.moreInformation")}
        aria-describedby={tooltipId}
        className="inline-flex cursor-help text-text/50 hover:text-logo-primary"
        onMouseEnter={() => setOpen(true)}
        onMouseLeave={() => document.activeElement !== icon.current && setOpen(false)}
        onFocus={() => setOpen(true)}
        onBlur={() => setOpen(false)}
        onClick={() => setOpen((o) => !o)}
        onKeyDown={(event) => {
          if (event.key === "Enter" || event.key === " ") {
            event.preventDefault();
            setOpen((o) => !o);
          } else if (event.key === "Escape" && open) {
            // Only this tooltip goes: a dialog or list around it stays open.
            event.preventDefault();
            event.stopPropagation();
            setOpen(false);
          }
        }}
      >
        <Info width={16} height={16} />
      </span>
      {createPortal(
        <div
          ref={box}
          id={tooltipId}
          role="tooltip"
          hidden={!open}
          className="fixed z-[1000] rounded-lg border border-mid-gray/20 bg-background px-3 py-2 text-center text-sm shadow-lg"
          style={{
            width: TOOLTIP_WIDTH,
            top: placement?.top ?? 0,
            left: placement?.left ?? 0,
            visibility: placement ? "visible" : "hidden",
          }}
        >
          {text}
          <span
            className="absolute h-2 w-2 rotate-45 border-mid-gray/20 bg-background"
            style={{
              left: (placement?.arrowLeft ?? 0) - 4,
              ...(placement?.side === "bottom" ? { top: -5 } : { bottom: -5 }),
            }}
          />
        </div>,
        document.body,
      )}
    </>
  );
}
