import { useState } from "react";
import { ChevronDown, ChevronRight } from "lucide-react";
import { isSecretKey, MASKED_VALUE } from "../lib/secrets";

export interface JsonNodeProps {
  // The entry's key in its parent object; absent for the root and for array elements.
  name?: string;
  value: unknown;
  depth: number;
  defaultExpanded: boolean;
  maxDepth: number;
  isLast: boolean;
  // Set below a secret-looking key, so a masked value is drawn as hidden rather than as text.
  secret?: boolean;
}

function Primitive({ value, secret }: { value: unknown; secret: boolean }) {
  if (secret && value === MASKED_VALUE) {
    return (
      <span className="json-masked" title="Hidden secret">
        {MASKED_VALUE}
      </span>
    );
  }
  if (value === null || value === undefined) return <span className="json-null">{String(value)}</span>;
  switch (typeof value) {
    case "string":
      return <span className="json-string">{JSON.stringify(value)}</span>;
    case "number":
    case "bigint":
      return <span className="json-number">{String(value)}</span>;
    case "boolean":
      return <span className="json-boolean">{String(value)}</span>;
    default:
      // Parsed JSON holds no symbols or functions; anything else is drawn as null would be.
      return <span className="json-null">null</span>;
  }
}

export function JsonNode({
  name,
  value,
  depth,
  defaultExpanded,
  maxDepth,
  isLast,
  secret = false,
}: JsonNodeProps) {
  const [expanded, setExpanded] = useState(defaultExpanded && depth < maxDepth);
  const hidden = secret || (name !== undefined && isSecretKey(name));
  const label = name !== undefined && (
    <>
      <span className="json-key">{JSON.stringify(name)}</span>
      {": "}
    </>
  );
  const comma = isLast ? null : ",";

  const container = typeof value === "object" && value !== null;
  const isArray = Array.isArray(value);
  const [open, close] = isArray ? ["[", "]"] : ["{", "}"];
  const entries: [string, unknown][] = container ? Object.entries(value) : [];

  if (entries.length === 0) {
    return (
      <div className="json-line">
        <span className="json-toggle-space" />
        {label}
        {container ? (
          <span className="json-bracket">{open + close}</span>
        ) : (
          <Primitive value={value} secret={hidden} />
        )}
        {comma}
      </div>
    );
  }

  const toggle = (
    <button
      type="button"
      className="json-toggle"
      aria-expanded={expanded}
      aria-label={expanded ? "Collapse" : "Expand"}
      onClick={() => setExpanded((was) => !was)}
    >
      {expanded ? <ChevronDown size={12} /> : <ChevronRight size={12} />}
    </button>
  );

  if (!expanded) {
    return (
      <div className="json-line">
        {toggle}
        {label}
        <span className="json-bracket">{open}</span>
        <span className="json-summary">
          {entries.length} {isArray ? "items" : "keys"}
        </span>
        <span className="json-bracket">{close}</span>
        {comma}
      </div>
    );
  }

  return (
    <div className="json-node">
      <div className="json-line">
        {toggle}
        {label}
        <span className="json-bracket">{open}</span>
      </div>
      <div className="json-children">
        {entries.map(([key, item], index) => (
          <JsonNode
            key={key}
            name={isArray ? undefined : key}
            value={item}
            depth={depth + 1}
            defaultExpanded={defaultExpanded}
            maxDepth={maxDepth}
            isLast={index === entries.length - 1}
            secret={hidden}
          />
        ))}
      </div>
      <div className="json-line">
        <span className="json-toggle-space" />
        <span className="json-bracket">{close}</span>
        {comma}
      </div>
    </div>
  );
}
