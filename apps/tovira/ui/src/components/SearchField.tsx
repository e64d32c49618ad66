import { Search } from "lucide-react";
import "./SearchField.css";

export interface SearchFieldProps {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  label: string;
  size?: "sm" | "md";
  className?: string;
}

// A text field with a magnifier, for the searches over the cards and over a JSON record.
export function SearchField({
  value,
  onChange,
  placeholder,
  label,
  size = "md",
  className,
}: SearchFieldProps) {
  return (
    <label className={["search-field", `search-field--${size}`, className].filter(Boolean).join(" ")}>
      <Search size={size === "sm" ? 14 : 16} aria-hidden="true" className="search-field__icon" />
      <input
        type="search"
        className="search-field__input"
        placeholder={placeholder}
        aria-label={label}
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
    </label>
  );
}
