import type { ButtonHTMLAttributes, InputHTMLAttributes, TextareaHTMLAttributes } from "react";

const field =
  "rounded-md border border-mid-gray/80 bg-mid-gray/10 text-sm transition-all hover:border-logo-primary focus:border-logo-primary focus:bg-logo-primary/20 focus:outline-none disabled:cursor-not-allowed disabled:opacity-50";

export function TextInput({
  variant = "default",
  className = "",
  ...rest
}: InputHTMLAttributes<HTMLInputElement> & { variant?: "default" | "compact" }) {
  const size = variant === "compact" ? "px-2 py-1" : "px-3 py-2";
  return <input {...rest} className={`${field} ${size} ${className}`} />;
}

export function TextArea({
  variant = "default",
  className = "",
  ...rest
}: TextareaHTMLAttributes<HTMLTextAreaElement> & { variant?: "default" | "compact" }) {
  const size = variant === "compact" ? "min-h-[80px] px-2 py-1" : "min-h-[100px] px-3 py-2";
  return <textarea {...rest} className={`${field} ${size} resize-y ${className}`} />;
}

export type ButtonVariant = "primary" | "primary-soft" | "secondary" | "warning" | "danger" | "danger-ghost" | "ghost";

const variants: Record<ButtonVariant, string> = {
  primary: "bg-background-ui-strong text-white hover:bg-background-ui-strong/80",
  "primary-soft": "bg-logo-primary/20 text-text hover:bg-logo-primary/30",
  secondary: "border border-mid-gray/40 bg-mid-gray/10 hover:border-logo-primary hover:bg-logo-primary/10",
  warning: "bg-warning/20 text-text hover:bg-warning/30",
  danger: "bg-red-600 text-white hover:bg-red-700",
  "danger-ghost": "text-red-500 hover:bg-red-500/10",
  ghost: "text-text/80 hover:bg-mid-gray/10",
};
const sizes = { sm: "px-2 py-1 text-xs", md: "px-4 py-1.5 text-sm", lg: "px-4 py-2 text-base" };

export function Button({
  variant = "primary",
  size = "md",
  className = "",
  type = "button",
  ...rest
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: ButtonVariant; size?: "sm" | "md" | "lg" }) {
  return (
    <button
      type={type}
      {...rest}
      className={`rounded-md font-medium transition-colors disabled:cursor-not-allowed disabled:opacity-50 ${variants[variant]} ${sizes[size]} ${className}`}
    />
  );
}
