// Keys whose values must not be shown by default: keys, secrets, tokens, passwords, and the
// encrypted-field and sync settings that the drovel set-up writes (SYNC_KEY, ENC_*).

export const MASKED_VALUE = "••••••••";

export function isSecretKey(key: string): boolean {
  const upper = key.toUpperCase();
  return (
    upper.includes("KEY") ||
    upper.includes("SECRET") ||
    upper.includes("TOKEN") ||
    upper.includes("PASSWORD") ||
    upper.startsWith("ENC_") ||
    upper.startsWith("SYNC_KEY")
  );
}

function isContainer(value: unknown): value is object {
  return typeof value === "object" && value !== null;
}

// Everything below a secret key is secret too: {"secrets": {"db": "..."}} hides "db".
// null stays visible: it says that nothing is set, which is no secret.
function mask(value: unknown, secret: boolean): unknown {
  if (Array.isArray(value)) return value.map((item) => mask(item, secret));
  if (isContainer(value)) {
    return Object.fromEntries(
      Object.entries(value).map(([key, item]) => [key, mask(item, secret || isSecretKey(key))]),
    );
  }
  return secret && value !== null && value !== undefined ? MASKED_VALUE : value;
}

// A deep copy of `value` with every primitive value under a secret-looking key masked.
export function maskSecrets(value: unknown): unknown {
  return mask(value, false);
}

export function hasSecretKeys(value: unknown): boolean {
  if (Array.isArray(value)) return value.some(hasSecretKeys);
  if (isContainer(value)) {
    return Object.entries(value).some(([key, item]) => isSecretKey(key) || hasSecretKeys(item));
  }
  return false;
}
