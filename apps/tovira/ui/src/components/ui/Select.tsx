import { Select as Radix } from "radix-ui";
import { Check, ChevronDown } from "lucide-react";
import { Fragment } from "react";
import "./select.css";

export interface SelectOption {
  value: string;
  label: string;
}

export interface SelectProps {
  // The accessible name of the field (it shows no label of its own).
  label: string;
  value: string;
  onValueChange: (value: string) => void;
  // Groups of options, drawn with a rule between them.
  groups: readonly (readonly SelectOption[])[];
  placeholder?: string;
  size?: "sm" | "md";
}

// A choice among a few values: Radix's select with our trigger, list and tick. Its list opens
// above every sheet and dialog, so it can be used inside them.
export function Select({ label, value, onValueChange, groups, placeholder, size = "md" }: SelectProps) {
  return (
    <Radix.Root value={value} onValueChange={onValueChange}>
      <Radix.Trigger className={`ui-select ui-select--${size}`} aria-label={label}>
        <Radix.Value placeholder={placeholder} />
        <Radix.Icon>
          <ChevronDown size={size === "sm" ? 14 : 16} aria-hidden="true" />
        </Radix.Icon>
      </Radix.Trigger>
      <Radix.Portal>
        <Radix.Content
          className={`ui-select-content ui-select-content--${size}`}
          position="popper"
          sideOffset={4}
        >
          <Radix.Viewport>
            {groups.map((options, index) => (
              <Fragment key={index}>
                {index > 0 && <Radix.Separator className="ui-select-separator" />}
                {options.map((option) => (
                  <Radix.Item key={option.value} value={option.value} className="ui-select-item">
                    <Radix.ItemText>{option.label}</Radix.ItemText>
                    <Radix.ItemIndicator className="ui-select-check">
                      <Check size={14} aria-hidden="true" />
                    </Radix.ItemIndicator>
                  </Radix.Item>
                ))}
              </Fragment>
            ))}
          </Radix.Viewport>
        </Radix.Content>
      </Radix.Portal>
    </Radix.Root>
  );
}
