import { Timer, TriangleAlert } from "lucide-react";
import { Badge, type BadgeVariant } from "./ui/Badge";
import type { Countdown, TimeInput } from "../lib/format";
import { useCountdown } from "../lib/useCountdown";
import "./CountdownBadge.css";

export interface CountdownBadgeProps {
  target: TimeInput;
  className?: string;
  variant?: BadgeVariant;
  showIcon?: boolean;
}

interface Urgency {
  tone: "red" | "orange" | "yellow" | "blue";
  variant: BadgeVariant;
}

function urgencyOf(countdown: Countdown, variant: BadgeVariant): Urgency {
  if (countdown.isOverdue) return { tone: "red", variant: "destructive" };
  if (countdown.seconds < 60) return { tone: "orange", variant: "destructive" };
  if (countdown.seconds < 300) return { tone: "yellow", variant: "secondary" };
  return { tone: "blue", variant };
}

export function CountdownBadge({
  target,
  className,
  variant = "outline",
  showIcon = false,
}: CountdownBadgeProps) {
  const countdown = useCountdown(target);
  if (target === null || target === undefined || countdown.display === "N/A") return null;

  const urgency = urgencyOf(countdown, variant);
  const classes = ["countdown-badge", `countdown-badge--${urgency.tone}`, className]
    .filter(Boolean)
    .join(" ");
  return (
    <Badge variant={urgency.variant} className={classes}>
      {showIcon &&
        (countdown.isOverdue ? (
          <TriangleAlert className="countdown-badge__icon" size={12} aria-hidden="true" data-icon="overdue" />
        ) : (
          <Timer className="countdown-badge__icon" size={12} aria-hidden="true" data-icon="timer" />
        ))}
      {countdown.display}
    </Badge>
  );
}
