import type { ReactNode } from "react";

// A button that shows an icon alone: its label is both the tooltip and what a screen reader says.
export function IconButton({
  label,
  onClick,
  disabled = false,
  className,
  children,
}: {
  label: string;
  onClick: () => void;
  disabled?: boolean;
  className: string;
  children: ReactNode;
}) {
  return (
    <button type="button" title={label} aria-label={label} disabled={disabled} onClick={onClick} className={className}>
      {children}
    </button>
  );
}
