import { isServiceFilter, KIND_FILTERS, STATE_FILTERS, type ServiceFilter } from "./dashboardModel";
import { SearchField } from "../components/SearchField";
import { Select } from "../components/ui/Select";
import "./ServiceFilterBar.css";

export interface ServiceFilterBarProps {
  search: string;
  onSearchChange: (search: string) => void;
  filter: ServiceFilter;
  onFilterChange: (filter: ServiceFilter) => void;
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
      <Select
        label="Filter services"
        placeholder="Filter services"
        value={filter}
        onValueChange={(value) => {
          if (isServiceFilter(value)) onFilterChange(value);
        }}
        groups={[STATE_FILTERS, KIND_FILTERS]}
      />
    </div>
  );
}
