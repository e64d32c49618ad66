import { Select } from "radix-ui";
import { Check, ChevronDown } from "lucide-react";
import { isServiceFilter, KIND_FILTERS, STATE_FILTERS, type ServiceFilter } from "./dashboardModel";
import { SearchField } from "../components/SearchField";
import "./ServiceFilterBar.css";

export interface ServiceFilterBarProps {
  search: string;
  onSearchChange: (search: string) => void;
  filter: ServiceFilter;
  onFilterChange: (filter: ServiceFilter) => void;
}

function Option({ value, label }: { value: ServiceFilter; label: string }) {
  return (
    <Select.Item value={value} className="filter-select__item">
      <Select.ItemText>{label}</Select.ItemText>
      <Select.ItemIndicator className="filter-select__indicator">
        <Check size={14} aria-hidden="true" />
      </Select.ItemIndicator>
    </Select.Item>
  );
}

export function ServiceFilterBar({ search, onSearchChange, filter, onFilterChange }: ServiceFilterBarProps) {
  return (
    <div className="service-filter-bar">
      <SearchField
        className="service-filter-bar__search"
        value={search}
        onChange={onSearchChange}
        placeholder="Search services by name, label, or description..."
        label="Search services"
      />
      <Select.Root
        value={filter}
        onValueChange={(value) => {
          if (isServiceFilter(value)) onFilterChange(value);
        }}
      >
        <Select.Trigger className="filter-select__trigger" aria-label="Filter services">
          <Select.Value placeholder="Filter services" />
          <Select.Icon>
            <ChevronDown size={16} aria-hidden="true" />
          </Select.Icon>
        </Select.Trigger>
        <Select.Portal>
          <Select.Content className="filter-select__content" position="popper" sideOffset={4}>
            <Select.Viewport>
              {STATE_FILTERS.map((option) => (
                <Option key={option.value} {...option} />
              ))}
              <Select.Separator className="filter-select__separator" />
              {KIND_FILTERS.map((option) => (
                <Option key={option.value} {...option} />
              ))}
            </Select.Viewport>
          </Select.Content>
        </Select.Portal>
      </Select.Root>
    </div>
  );
}
