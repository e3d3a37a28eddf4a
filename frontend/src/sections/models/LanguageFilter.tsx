// The Models section's language filter: a button with the chosen language and a searchable list.
import { ChevronDown, Globe } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useListKeys } from "../../components/ui/useListKeys";
import { FILTER_LANGUAGES, languageLabel } from "../../lib/modelDisplay";

export function LanguageFilter({ value, onChange }: { value: string; onChange: (code: string) => void }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const searchField = useRef<HTMLInputElement>(null);

  const close = () => {
    setOpen(false);
    setSearch("");
  };
  const choose = (code: string) => {
    onChange(code);
    close();
  };

  const trigger = useRef<HTMLButtonElement>(null);
  const keys = useListKeys({ open, onOpen: () => setOpen(true), onClose: close, trigger, focusOnOpen: false });

  useEffect(() => {
    if (!open) return;
    searchField.current?.focus();
    const outside = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) close();
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  const needle = search.toLowerCase();
  const matches = FILTER_LANGUAGES.filter((l) => l.label.toLowerCase().includes(needle));
  const chosen = value === "all" ? t("settings.models.filters.allLanguages") : (languageLabel(value) ?? value);
  const active = value !== "all";
  const item = `w-full px-3 py-1.5 text-start text-sm hover:bg-mid-gray/10`;

  return (
    <div
      ref={root}
      className="relative"
      onBlur={(event) => {
        if (open && !root.current?.contains(event.relatedTarget as Node | null)) close();
      }}
    >
      <button
        ref={trigger}
        type="button"
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => (open ? close() : setOpen(true))}
        onKeyDown={keys.onTriggerKeyDown}
        className={`flex items-center gap-1 rounded-md px-2 py-1 text-xs ${active ? "text-logo-primary" : "text-text/70"} hover:bg-mid-gray/10`}
      >
        <Globe width={14} height={14} className="shrink-0" />
        <span className="max-w-[120px] truncate">{chosen}</span>
        <ChevronDown width={12} height={12} className={`shrink-0 transition-transform ${open ? "rotate-180" : ""}`} />
      </button>
      {open && (
        <div className="absolute end-0 top-full z-50 mt-1 w-56 rounded-lg border border-mid-gray/20 bg-background shadow-lg">
          <div className="p-2">
            <input
              ref={searchField}
              type="text"
              value={search}
              placeholder={t("settings.models.filters.searchLanguages")}
              onChange={(event) => setSearch(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && matches.length > 0) {
                  keys.onListKeyDown(event);
                  event.preventDefault();
                  choose(matches[0].value);
                } else if (event.key === "Escape") {
                  keys.onListKeyDown(event);
                } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
                  keys.onTriggerKeyDown(event);
                }
              }}
              className={`w-full rounded-md border border-mid-gray/40 bg-mid-gray/10 px-2 py-1 text-sm`}
            />
          </div>
          <div
            ref={keys.list}
            role="listbox"
            aria-label={t("settings.modelSettings.language.title")}
            onKeyDown={keys.onListKeyDown}
            className="max-h-60 overflow-y-auto pb-1"
          >
            <button
              type="button"
              role="option"
              aria-selected={value === "all"}
              tabIndex={-1}
              onClick={() => choose("all")}
              className={`${item} ${value === "all" ? "text-logo-primary" : ""}`}
            >
              {t("settings.models.filters.allLanguages")}
            </button>
            {matches.length === 0 ? (
              <div className="px-3 py-1.5 text-sm text-text/50">{t("settings.models.filters.noLanguagesFound")}</div>
            ) : (
              matches.map((l) => (
                <button
                  key={l.value}
                  type="button"
                  role="option"
                  aria-selected={value === l.value}
                  tabIndex={-1}
                  onClick={() => choose(l.value)}
                  className={`${item} ${value === l.value ? "text-logo-primary" : ""}`}
                >
                  {l.label}
                </button>
              ))
            )}
          </div>
        </div>
      )}
    </div>
  );
}
