// The JSON viewer's search: keeps the entries whose key, or whose value's JSON text, contains
// the search text (case ignored), and filters the kept containers the same way.

type Container = Record<string, unknown> | unknown[];

function isContainer(value: unknown): value is Container {
  return typeof value === "object" && value !== null;
}

function isEmpty(value: Container): boolean {
  return Object.keys(value).length === 0;
}

function jsonText(value: unknown): string {
  return (JSON.stringify(value) ?? String(value)).toLowerCase();
}

function filterContainer(value: Container, needle: string): Container {
  // Array elements have positions, not keys: only their values are searched.
  if (Array.isArray(value)) {
    return value
      .filter((item) => jsonText(item).includes(needle))
      .map((item) => (isContainer(item) ? filterContainer(item, needle) : item));
  }
  const kept: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) {
    const keyMatches = key.toLowerCase().includes(needle);
    if (!keyMatches && !jsonText(item).includes(needle)) continue;
    if (!isContainer(item)) {
      kept[key] = item;
      continue;
    }
    const filtered = filterContainer(item, needle);
    // A key kept for its own name, with nothing inside matching, keeps its whole value.
    kept[key] = keyMatches && isEmpty(filtered) ? item : filtered;
  }
  return kept;
}

export function filterJson(value: unknown, searchText: string): unknown {
  const needle = searchText.toLowerCase();
  if (needle === "") return value;
  if (!isContainer(value)) return jsonText(value).includes(needle) ? value : {};
  const filtered = filterContainer(value, needle);
  return isEmpty(filtered) ? {} : filtered;
}
