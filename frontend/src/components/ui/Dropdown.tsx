import { ChevronDown } from "lucide-react";
import { useEffect, useId, useRef, useState, type FocusEvent } from "react";
import { useTranslation } from "react-i18next";
import { useSettingRowNames } from "./settingRowNames";
import { useListKeys } from "./useListKeys";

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
  // The list's name where the dropdown is not in a setting row, which names it otherwise.
  label?: string;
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
  label,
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

  const show = () => {
    if (disabled) return;
    if (onRefresh) void onRefresh();
    setOpen(true);
  };
  const toggle = () => (open ? setOpen(false) : show());

  // Tabbing out of the list closes it, so no list stays open behind the focus.
  const trigger = useRef<HTMLButtonElement>(null);
  const keys = useListKeys({ open, onOpen: show, onClose: () => setOpen(false), trigger });
  const onBlur = (event: FocusEvent) => {
    if (!root.current?.contains(event.relatedTarget as Node | null)) setOpen(false);
  };
  const row = useSettingRowNames();
  const listId = useId();
  const valueId = useId();

  return (
    <div ref={root} className={`relative ${className}`} onBlur={onBlur}>
      <button
        ref={trigger}
        type="button"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-labelledby={row ? `${row.titleId} ${valueId}` : undefined}
        aria-describedby={row?.descriptionId}
        onClick={toggle}
        onKeyDown={keys.onTriggerKeyDown}
        className="flex w-full items-center justify-between gap-2 rounded-md border border-mid-gray/80 bg-mid-gray/10 px-2 py-0.5 text-start text-sm font-semibold transition-all hover:border-logo-primary hover:bg-logo-primary/10 disabled:cursor-not-allowed disabled:opacity-50"
      >
        <span id={valueId} className="truncate">{selected ? selected.label : (placeholder ?? t("common.selectOption"))}</span>
        <ChevronDown width={16} height={16} className={`shrink-0 transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {open && !disabled && (
        <div
          ref={keys.list}
          id={listId}
          role="listbox"
          aria-labelledby={row?.titleId}
          aria-label={row ? undefined : label}
          onKeyDown={keys.onListKeyDown}
          className={`absolute top-full z-50 mt-1 max-h-60 overflow-y-auto rounded-md border border-mid-gray/80 bg-background shadow-lg ${menuClassName}`}
        >
          {options.length === 0 ? (
            <div className="px-2 py-1 text-sm text-muted">{t("common.noOptionsFound")}</div>
          ) : (
            options.map((option) => {
              const isSelected = option.value === selectedValue;
              return (
                <button
                  key={option.value}
                  type="button"
                  role="option"
                  aria-selected={isSelected}
                  tabIndex={-1}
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
                  {option.description && <span className="block text-xs text-muted">{option.description}</span>}
                </button>
              );
            })
          )}
        </div>
      )}
    </div>
  );
}
