import type { HTMLAttributes } from "react";
import "./ui.css";

export type BadgeVariant = "default" | "outline" | "secondary" | "destructive";

export interface BadgeProps extends HTMLAttributes<HTMLSpanElement> {
  variant?: BadgeVariant;
}

export function Badge({ variant = "default", className, ...rest }: BadgeProps) {
  return (
    <span
      data-variant={variant}
      className={["ui-badge", `ui-badge--${variant}`, className].filter(Boolean).join(" ")}
      {...rest}
    />
  );
}
