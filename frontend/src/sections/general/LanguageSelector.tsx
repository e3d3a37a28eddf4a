// The spoken-language choice of the current model: a searchable list of the languages it supports.
import { ChevronDown } from "lucide-react";
import { useEffect, useId, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { ResetButton, SettingRow } from "../../components/ui";
import { useNewSettingRowNames } from "../../components/ui/settingRowNames";
import { useListKeys } from "../../components/ui/useListKeys";
import { languageLabel } from "../../lib/modelDisplay";
import type { ModelInfo } from "../../lib/types";
import { useSettings } from "../../stores/settingsStore";
import { languageOptions, shownLanguage } from "./languageChoice";

export function LanguageSelector({ model, grouped = true }: { model: ModelInfo; grouped?: boolean }) {
  const { t } = useTranslation();
  const { settings, updateSetting, resetSetting, isUpdating } = useSettings();
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const busy = isUpdating("selected_language");
  const options = languageOptions(model);
  const shown = shownLanguage(model, settings?.selected_language);
  const query = search.toLowerCase();
  const filtered = options.filter((o) => o.label.toLowerCase().includes(query));

  const close = () => {
    setOpen(false);
    setSearch("");
  };
  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) close();
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  const trigger = useRef<HTMLButtonElement>(null);
  const keys = useListKeys({ open, onOpen: () => !busy && setOpen(true), onClose: close, trigger, focusOnOpen: false });

  const names = useNewSettingRowNames();
  const valueId = useId();

  const pick = (code: string) => {
    void updateSetting("selected_language", code);
    close();
  };

  return (
    <SettingRow
      title={t("settings.modelSettings.language.title")}
      description={t("settings.modelSettings.language.description")}
      grouped={grouped}
      names={names}
    >
      <div className="flex items-center gap-1">
        <div
          ref={root}
          className="relative min-w-[200px]"
          onBlur={(event) => {
            if (open && !root.current?.contains(event.relatedTarget as Node | null)) close();
          }}
        >
          <button
            ref={trigger}
            type="button"
            disabled={busy}
            aria-haspopup="listbox"
            aria-expanded={open}
            aria-labelledby={`${names.titleId} ${valueId}`}
            aria-describedby={names.descriptionId}
            onClick={() => (open ? close() : !busy && setOpen(true))}
            onKeyDown={keys.onTriggerKeyDown}
            className="flex w-full items-center justify-between gap-2 rounded-md border border-mid-gray/80 bg-mid-gray/10 px-2 py-0.5 text-start text-sm font-semibold transition-all hover:border-logo-primary hover:bg-logo-primary/10 disabled:cursor-not-allowed disabled:opacity-50"
          >
            <span id={valueId} className="truncate">{languageLabel(shown) ?? t("settings.modelSettings.language.auto")}</span>
            <ChevronDown width={16} height={16} className={`shrink-0 transition-transform ${open ? "rotate-180" : ""}`} />
          </button>
          {busy && (
            <span className="absolute inset-0 flex items-center justify-center">
              <span className="h-4 w-4 animate-spin rounded-full border-2 border-logo-primary border-t-transparent" />
            </span>
          )}
          {open && !busy && (
            <div className="absolute end-0 top-full z-50 mt-1 w-full min-w-[200px] rounded-md border border-mid-gray/80 bg-background shadow-lg">
              <input
                autoFocus
                value={search}
                placeholder={t("settings.modelSettings.language.search")}
                onChange={(event) => setSearch(event.target.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter") {
                    keys.onListKeyDown(event);
                    event.preventDefault();
                    if (filtered.length > 0) pick(filtered[0].value);
                  } else if (event.key === "Escape") {
                    keys.onListKeyDown(event);
                  } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
                    keys.onTriggerKeyDown(event);
                  }
                }}
                className="w-full border-b border-mid-gray/40 bg-transparent px-2 py-1 text-sm focus:outline-none"
              />
              <div
                ref={keys.list}
                role="listbox"
                aria-label={t("settings.modelSettings.language.title")}
                onKeyDown={keys.onListKeyDown}
                className="max-h-48 overflow-y-auto"
              >
                {filtered.length === 0 ? (
                  <div className="px-2 py-1 text-sm text-muted">{t("settings.modelSettings.language.noResults")}</div>
                ) : (
                  filtered.map((option) => (
                    <button
                      key={option.value}
                      type="button"
                      role="option"
                      aria-selected={option.value === shown}
                      tabIndex={-1}
                      onClick={() => pick(option.value)}
                      className={`block w-full px-2 py-1 text-start text-sm hover:bg-logo-primary/10 ${
                        option.value === shown ? "bg-logo-primary/20 font-semibold" : ""
                      }`}
                    >
                      {option.label}
                    </button>
                  ))
                )}
              </div>
            </div>
          )}
        </div>
        <ResetButton
          ariaLabel={t("common.reset")}
          disabled={busy}
          onClick={() => void resetSetting("selected_language")}
        />
      </div>
    </SettingRow>
  );
}
