// The interface's settings, fixed when it is built (see vite.config.ts).
export const config = {
  // The local REST API of the orchestrator.
  apiUrl: import.meta.env.TOVIRA_UI_API_URL,
  // The manifest a fresh installation starts with.
  defaultManifestUrl: `${import.meta.env.TOVIRA_UI_MANIFEST_HOST.replace(/\/$/, "")}/kelvane/manifests/tovira.json`,
  // The maker's back end, where the sync set-up signs in and registers the installation.
  backendUrl: import.meta.env.TOVIRA_UI_BACKEND_URL,
  // The key drovel encrypts its synchronised fields with.
  fieldEncryptionKey: import.meta.env.TOVIRA_UI_FIELD_ENCRYPTION_KEY,
} as const;
