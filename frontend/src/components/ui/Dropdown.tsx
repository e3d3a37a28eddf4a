import { ChevronDown } from "lucide-react";
import { useEffect, useRef, useState, type FocusEvent, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";

export interface DropdownOption {
  value: string;
  label: string;
  description?: string;
  disabled?: boolean;
}

export interface DropdownProps {
  options: DropdownOption[];
  selectedValue: string | null;
  onSelect: (value: string) => void;
  placeholder?: string;
  disabled?: boolean;
  onRefresh?: () => void | Promise<void>;
  className?: string;
  menuClassName?: string;
}

export function Dropdown({
  options,
  selectedValue,
  onSelect,
  placeholder,
  disabled = false,
  onRefresh,
  className = "min-w-[200px]",
  menuClassName = "left-0 right-0",
}: DropdownProps) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const root = useRef<HTMLDivElement>(null);
  const selected = options.find((o) => o.value === selectedValue);

  useEffect(() => {
    const outside = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) setOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, []);

  const toggle = () => {
    if (disabled) return;
    if (!open && onRefresh) void onRefresh();
    setOpen(!open);
  };

  // Escape closes the list and gives the focus back to its button; tabbing out of the list
  // closes it too, so no list stays open behind the focus.
  const trigger = useRef<HTMLButtonElement>(null);
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== "Escape" || !open) return;
    event.stopPropagation();
    setOpen(false);
    trigger.current?.focus();
  };
  const onBlur = (event: FocusEvent) => {
    if (!root.current?.contains(event.relatedTarget as Node | null)) setOpen(false);
  };

  return (
    <div ref={root} className={`relative ${className}`} onKeyDown={onKeyDown} onBlur={onBlur}>
      <button
        ref={trigger}
        type="button"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={toggle}
        className="flex w-full items-center justify-between gap-2 rounded-md border border-mid-gray/80 bg-mid-gray/10 px-2 py-0.5 text-start text-sm font-semibold transition-all hover:border-logo-primary hover:bg-logo-primary/10 disabled:cursor-not-allowed disabled:opacity-50"
      >
        <span className="truncate">{selected ? selected.label : (placeholder ?? t("common.selectOption"))}</span>
        <ChevronDown width={16} height={16} className={`shrink-0 transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {open && !disabled && (
        <div
          role="listbox"
          className={`absolute top-full z-50 mt-1 max-h-60 overflow-y-auto rounded-md border border-mid-gray/80 bg-background shadow-lg ${menuClassName}`}
        >
          {options.length === 0 ? (
            <div className="px-2 py-1 text-sm text-mid-gray">{t("common.noOptionsFound")}</div>
          ) : (
            options.map((option) => {
              const isSelected = option.value === selectedValue;
              return (
                <button
                  key={option.value}
                  type="button"
                  role="option"
                  aria-selected={isSelected}
                  disabled={option.disabled}
                  onClick={() => {
                    onSelect(option.value);
                    setOpen(false);
                  }}
                  className={`block w-full px-2 py-1 text-start text-sm transition-colors hover:bg-logo-primary/10 disabled:cursor-not-allowed disabled:opacity-50 ${
                    isSelected ? "bg-logo-primary/20" : ""
                  }`}
                >
                  <span className={option.description || isSelected ? "font-semibold" : ""}>{option.label}</span>
                  {option.description && <span className="block text-xs text-mid-gray">{option.description}</span>}
                </button>
              );
            })
          )}
        </div>
      )}
    </div>
  );
}
