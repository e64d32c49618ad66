// The build's settings for the drovel tests; `settings.key` stands for the field-encryption key
// and may be changed by a test (empty: a build without one).
export const settings = { key: `1::1::${"C".repeat(64)}::${"D".repeat(32)}` };

export const config = {
  apiUrl: "http://localhost:7333",
  defaultManifestUrl: "https://downloads.test/kelvane/manifests/tovira.json",
  backendUrl: "https://api.example.test",
  get fieldEncryptionKey() {
    return settings.key;
  },
};
