const IPV4 = /^\d{1,3}(\.\d{1,3}){3}$/;

// The sync server that belongs to an API server: "https://api.example.com/v1" gives
// "https://sync.example.com", "https://example.com:8443" gives "https://sync.example.com:8443".
// A host without labels to swap (one label, an IP address) or a text that is no URL is
// returned as given.
export function deriveSyncServerUrl(apiUrl: string): string {
  let url: URL;
  try {
    url = new URL(apiUrl);
  } catch {
    return apiUrl;
  }
  const labels = url.hostname.split(".");
  if (labels.length < 2 || IPV4.test(url.hostname)) return apiUrl;
  const host = labels.length === 2 ? `sync.${url.hostname}` : ["sync", ...labels.slice(1)].join(".");
  return `${url.protocol}//${host}${url.port ? `:${url.port}` : ""}`;
}
