import { useTranslation } from "react-i18next";
import { useSettings } from "../stores/settingsStore";
import { visibleSections, type SectionId } from "./sections";

export function Sidebar({ active, onSelect }: { active: SectionId; onSelect: (id: SectionId) => void }) {
  const { t } = useTranslation();
  const { settings } = useSettings();
  return (
    // In a narrow window (a tiling window manager's half or third of the screen) the entries
    // show their icons alone; the label stays their name and tooltip.
    <nav className="flex w-40 shrink-0 flex-col items-center border-e border-mid-gray/20 px-2 max-sm:w-14 max-sm:px-1">
      <div className="w-[100px] py-4 text-center text-2xl font-bold text-logo-primary italic max-sm:w-auto">
        <span className="max-sm:hidden">Parlen</span>
        <span className="sm:hidden" aria-hidden="true">
          P
        </span>
      </div>
      <div className="mb-2 h-px w-full bg-mid-gray/20" />
      <div className="flex w-full flex-col gap-1">
        {visibleSections(settings).map(({ id, labelKey, icon: Icon }) => {
          const label = t(labelKey);
          return (
            <button
              key={id}
              type="button"
              title={label}
              aria-current={active === id ? "page" : undefined}
              onClick={() => onSelect(id)}
              aria-label={label}
              className={`flex w-full items-center gap-2 rounded-lg px-2 py-1.5 text-start transition-colors max-sm:justify-center max-sm:px-0 ${
                active === id ? "bg-logo-primary/80 palette-dark:bg-logo-primary/50" : "opacity-85 hover:bg-mid-gray/20 hover:opacity-100"
              }`}
            >
              <Icon width={24} height={24} className="shrink-0" />
              {/* Up to two lines: a long single word (German "Nachbearbeitung") breaks at its
                  soft hyphen instead of losing its end to an ellipsis. */}
              <span className="line-clamp-2 min-w-0 text-sm leading-tight font-medium [hyphens:manual] [overflow-wrap:break-word] max-sm:sr-only">
                {label}
              </span>
            </button>
          );
        })}
      </div>
    </nav>
  );
}
