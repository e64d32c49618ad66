/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly TOVIRA_UI_API_URL: string;
  readonly TOVIRA_UI_MANIFEST_HOST: string;
  readonly TOVIRA_UI_BACKEND_URL: string;
  readonly TOVIRA_UI_FIELD_ENCRYPTION_KEY: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
