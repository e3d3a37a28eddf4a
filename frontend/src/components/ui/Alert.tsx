import { CircleAlert, CircleCheck, Info, TriangleAlert } from "lucide-react";
import type { ReactNode } from "react";

const looks = {
  error: { icon: CircleAlert, className: "text-red-500 bg-red-500/10" },
  warning: { icon: TriangleAlert, className: "text-warning bg-warning/10" },
  info: { icon: Info, className: "text-sky-600 bg-sky-600/10 dark:text-sky-400" },
  success: { icon: CircleCheck, className: "text-emerald-600 bg-emerald-600/10 dark:text-emerald-400" },
};

export function Alert({
  variant = "error",
  contained = false,
  children,
}: {
  variant?: keyof typeof looks;
  contained?: boolean;
  children: ReactNode;
}) {
  const { icon: Icon, className } = looks[variant];
  return (
    <div role="alert" className={`flex items-start gap-2 p-3 text-sm ${className} ${contained ? "" : "rounded-lg"}`}>
      <Icon width={16} height={16} className="mt-0.5 shrink-0" />
      <div>{children}</div>
    </div>
  );
}
