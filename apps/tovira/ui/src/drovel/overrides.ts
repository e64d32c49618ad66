import type { ServiceOverride, ServiceOverrides } from "../api/types";

export const DROVEL_SERVICE = "drovel";

// The five categories of synchronised fields drovel encrypts, all with the same key.
const ENCRYPTED_FIELDS = [
  "ENC_BILLING_INVOICES",
  "ENC_BILLING_ITEMS",
  "ENC_BILLING_PAYMENTS",
  "ENC_MEDICAL_RECORDS",
  "ENC_PERSONAL_DETAILS",
] as const;

export interface DrovelSettings {
  // The registration the back end made for this installation.
  syncKey: string;
  organization: string;
  syncServerUrl: string;
  instanceId: string;
  fieldEncryptionKey: string;
}

// drovel's override entry. The key order is the one drovel's operators read it in.
export function buildDrovelOverride(settings: DrovelSettings): ServiceOverride {
  const env: Record<string, string> = {
    SYNC_KEY: settings.syncKey,
    SYNC_ORGANIZATION: settings.organization,
    SYNC_REMOTE_URI: settings.syncServerUrl,
    SYNC_INSTANCE_ID: settings.instanceId,
  };
  for (const field of ENCRYPTED_FIELDS) env[field] = settings.fieldEncryptionKey;
  return { env, env_merge_strategy: "merge", args: [], args_merge_strategy: "merge" };
}

// The document with drovel's entry replaced (or added) and every other service's untouched.
export function withDrovelOverride(
  overrides: ServiceOverrides | null,
  entry: ServiceOverride,
): ServiceOverrides {
  return { ...overrides, [DROVEL_SERVICE]: entry };
}

export function isDrovelConfigured(overrides: ServiceOverrides | null): boolean {
  const key = overrides?.[DROVEL_SERVICE]?.env?.SYNC_KEY;
  return key !== undefined && key !== null;
}
