// A searchable combobox that also takes a model name typed freely.
import { ChevronDown, Loader2, X } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { useListKeys } from "../../components/ui/useListKeys";

export function ModelSelect({
  value,
  options,
  onChange,
  loading,
  disabled,
}: {
  value: string;
  options: string[];
  onChange: (model: string) => void;
  loading: boolean;
  disabled: boolean;
}) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState("");
  const root = useRef<HTMLDivElement>(null);
  const query = typed.trim().toLowerCase();
  const shown = options.filter((o) => o.toLowerCase().includes(query));
  const offerTyped = typed.trim() !== "" && !options.some((o) => o.toLowerCase() === query);

  useEffect(() => {
    if (!open) return;
    const outside = (event: MouseEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) {
        setOpen(false);
        setTyped("");
      }
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [open]);

  const input = useRef<HTMLInputElement>(null);
  const keys = useListKeys({
    open,
    onOpen: () => setOpen(true),
    onClose: () => {
      setOpen(false);
      setTyped("");
    },
    trigger: input,
    openKeys: false,
  });

  const choose = (model: string) => {
    const name = model.trim();
    setOpen(false);
    setTyped("");
    if (name) onChange(name);
  };

  return (
    <div
      ref={root}
      className="relative min-w-0 flex-1 @md:min-w-[380px]"
      onBlur={(event) => {
        if (!root.current?.contains(event.relatedTarget as Node | null)) {
          setOpen(false);
          setTyped("");
        }
      }}
    >
      <div className="flex items-center rounded-md border border-mid-gray/80 bg-mid-gray/10 focus-within:border-logo-primary">
        <input
          ref={input}
          role="combobox"
          aria-expanded={open}
          aria-autocomplete="list"
          aria-label={t("settings.postProcessing.api.model.title")}
          disabled={disabled}
          value={open ? typed : value}
          placeholder={options.length > 0 ? t("settings.postProcessing.api.model.placeholderSelect") : t("settings.postProcessing.api.model.placeholderType")}
          onFocus={() => !keys.givingBack() && setOpen(true)}
          onChange={(event) => {
            setTyped(event.target.value);
            setOpen(true);
          }}
          onKeyDown={(event) => {
            if (event.key === "Enter") {
              event.preventDefault();
              if (offerTyped) choose(typed);
              else if (shown.length > 0) choose(shown[0]);
            } else {
              keys.onTriggerKeyDown(event);
            }
          }}
          className="min-w-0 flex-1 bg-transparent px-2 py-1 text-sm focus:outline-none disabled:cursor-not-allowed disabled:opacity-50"
        />
        {loading && <Loader2 width={14} height={14} className="me-1 animate-spin text-muted" aria-label={t("common.loading")} />}
        {value && !disabled && (
          <button
            type="button"
            title={t("settings.postProcessing.api.model.clear")}
            aria-label={t("settings.postProcessing.api.model.clear")}
            onClick={() => onChange("")}
            className="rounded p-1 text-muted hover:text-text"
          >
            <X width={14} height={14} />
          </button>
        )}
        <ChevronDown width={16} height={16} className="me-1 text-muted" />
      </div>
      {open && !disabled && (
        <div
          ref={keys.list}
          role="listbox"
          aria-label={t("settings.postProcessing.api.model.title")}
          onKeyDown={keys.onListKeyDown}
          className="absolute top-full right-0 left-0 z-50 mt-1 max-h-60 overflow-y-auto rounded-md border border-mid-gray/80 bg-background shadow-lg">
          {shown.map((option) => (
            <button
              key={option}
              type="button"
              role="option"
              aria-selected={option === value}
              tabIndex={-1}
              onClick={() => choose(option)}
              className={`block w-full px-2 py-1 text-start text-sm hover:bg-logo-primary/10 ${option === value ? "bg-logo-primary/20 font-semibold" : ""}`}
            >
              {option}
            </button>
          ))}
          {offerTyped && (
            <button type="button" role="option" aria-selected={false} tabIndex={-1} onClick={() => choose(typed)} className="block w-full px-2 py-1 text-start text-sm hover:bg-logo-primary/10">
              {t("settings.postProcessing.api.model.use", { model: typed.trim() })}
            </button>
          )}
          {shown.length === 0 && !offerTyped && <div className="px-2 py-1 text-sm text-muted">{t("common.noOptionsFound")}</div>}
        </div>
      )}
    </div>
  );
}
