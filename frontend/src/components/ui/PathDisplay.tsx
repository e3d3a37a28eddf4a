import { useTranslation } from "react-i18next";
import { Button } from "./Inputs";

export function PathDisplay({ path, onOpen, disabled = false }: { path: string; onOpen: () => void; disabled?: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="flex items-center gap-2">
      {/* A path reads left to right in every language; in a right-to-left page its slashes would move. */}
      <div dir="ltr" className="flex-1 rounded-md border border-mid-gray/20 bg-mid-gray/10 px-2 py-1 text-start font-mono text-xs break-all select-text">
        {path}
      </div>
      <Button variant="secondary" size="sm" onClick={onOpen} disabled={disabled}>
        {t("common.open")}
      </Button>
    </div>
  );
}
