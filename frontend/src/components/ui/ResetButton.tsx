import { RotateCcw } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { IconButton } from "./IconButton";

export function ResetButton({
  onClick,
  disabled = false,
  ariaLabel,
  children,
}: {
  onClick: () => void;
  disabled?: boolean;
  ariaLabel?: string;
  children?: ReactNode;
}) {
  const { t } = useTranslation();
  const label = ariaLabel ?? t("common.reset");
  return (
    <IconButton
      label={label}
      disabled={disabled}
      onClick={onClick}
      className="rounded-md p-1 text-text/70 transition-colors hover:bg-logo-primary/10 hover:text-logo-primary disabled:cursor-not-allowed disabled:opacity-50"
    >
      {children ?? <RotateCcw width={16} height={16} />}
    </IconButton>
  );
}
