// The maker's back end, as the sync set-up uses it: sign in, list the user's organisations,
// register this installation. The password and the token only ever travel over https (or to
// this machine itself), and nothing here logs them.

export interface BackendUser {
  id: string;
  email: string;
  name: string;
}

export interface SignInResult {
  user: BackendUser;
  token: string;
}

export interface Organization {
  id: string;
  name: string;
  type: string;
  description?: string | null;
  picUrl?: string | null;
}

export interface Registration {
  id: string;
  organization: string;
}

const JSON_HEADERS = { "Content-Type": "application/json", Accept: "application/json" } as const;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const text = (value: unknown): string | null => (typeof value === "string" && value !== "" ? value : null);

// An id the back end may send as a number or a text; anything else is no id.
const idText = (value: unknown): string | null =>
  typeof value === "number" && Number.isFinite(value) ? String(value) : text(value);

function isLoopback(hostname: string): boolean {
  return hostname === "localhost" || hostname === "[::1]" || /^127(\.\d{1,3}){3}$/.test(hostname);
}

// The base every call is made against, refused unless credentials sent there stay private:
// https, or plain http to this machine.
export function backendBase(apiUrl: string): string {
  let url: URL;
  try {
    url = new URL(apiUrl.trim());
  } catch {
    throw new Error("The API server is not a valid URL");
  }
  const secure = url.protocol === "https:" || (url.protocol === "http:" && isLoopback(url.hostname));
  if (!secure) throw new Error("The API server must use https");
  return apiUrl.trim().replace(/\/+$/, "");
}

// The message of a refused call: the body's `message`, else its `error`, else the fallback; a
// body that is not JSON gives the status text.
async function failureMessage(response: Response, fallback: string): Promise<string> {
  const body = await response.text().catch(() => "");
  try {
    const parsed: unknown = JSON.parse(body);
    if (isObject(parsed)) return text(parsed.message) ?? text(parsed.error) ?? fallback;
    return fallback;
  } catch {
    return response.statusText || fallback;
  }
}

async function jsonBody(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

export async function signIn(
  apiUrl: string,
  email: string,
  password: string,
  signal?: AbortSignal,
): Promise<SignInResult> {
  const response = await fetch(`${backendBase(apiUrl)}/auth/sign-in/email`, {
    method: "POST",
    headers: JSON_HEADERS,
    body: JSON.stringify({ email, password }),
    signal,
  });
  if (!response.ok) throw new Error(await failureMessage(response, "Authentication failed"));
  const body = await jsonBody(response);
  const user = isObject(body) && isObject(body.user) ? body.user : null;
  const id = idText(user?.id);
  if (!user || id === null) throw new Error("Invalid authentication response");
  const token = isObject(body) ? text(body.token) : null;
  if (token === null) throw new Error("Authentication token not received");
  return {
    user: { id, email: text(user.email) ?? "", name: text(user.name) ?? "" },
    token,
  };
}

export async function listOrganizations(
  apiUrl: string,
  userId: string,
  token: string,
  signal?: AbortSignal,
): Promise<Organization[]> {
  const url = `${backendBase(apiUrl)}/organization-members?uid=${encodeURIComponent(userId)}&$expand=organization`;
  const response = await fetch(url, {
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    signal,
  });
  if (!response.ok) throw new Error(`Failed to fetch organizations: ${response.statusText}`);
  const body = await jsonBody(response);
  const entries = isObject(body) && Array.isArray(body.data) ? body.data : [];
  return entries.flatMap((entry: unknown) =>
    isObject(entry) && isObject(entry.organization) ? [entry.organization as unknown as Organization] : [],
  );
}

export async function registerInstallation(
  apiUrl: string,
  organizationId: string,
  token: string,
  signal?: AbortSignal,
): Promise<Registration> {
  const response = await fetch(`${backendBase(apiUrl)}/system-toviras`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify({ organization: organizationId }),
    signal,
  });
  if (!response.ok) throw new Error(await failureMessage(response, "Failed to create tovira client"));
  const body = await jsonBody(response);
  const id = isObject(body) ? idText(body.id) : null;
  const organization = isObject(body) ? idText(body.organization) : null;
  if (id === null || organization === null) throw new Error("Invalid tovira client response");
  return { id, organization };
}
