// What the drovel tests route besides the Kelvane API: the maker's back end and drovel's own
// status endpoint, both answered in the page, and a Kelvane stand-in with a drovel service.
import { FakeApi, UI_ORIGIN, card, service } from "./harness.mjs";

export const BACKEND = "https://api.example.test";
export const DROVEL_PORT = 9120;
export const STATUS_URL = `http://localhost:${DROVEL_PORT}/status`;
export const TOKEN = "tok-browser-42";
export const FIELD_KEY = process.env.TOVIRA_UI_FIELD_ENCRYPTION_KEY;

const CORS = {
  "access-control-allow-origin": UI_ORIGIN,
  "access-control-allow-methods": "GET, POST",
  "access-control-allow-headers": "content-type, authorization",
};

export const ORGANIZATIONS = [
  { id: "org-1", name: "Acme Clinic", type: "clinic", description: "Main site on the hill" },
  { id: "org-2", name: "Beta Labs", type: "laboratory", description: null },
];

// A healthy, connected drovel with nothing pending.
export const SYNCED = {
  connection: { state: "connected", lastError: null, uptime: 5_000_000, reconnectAttempts: 0 },
  downstream: { status: "synced", mode: "live", pendingLogs: 0 },
  upstream: { status: "synced", queueSize: 0 },
};

// The back end and drovel as one routed world. Handlers are found by the back end's path and
// answer `{ status, body, contentType }` (a body that is not a text goes as JSON) or
// `{ hang: true }` for no answer at all; `status` is the document drovel's GET /status answers,
// or `{ hang: true }`. Every
// request to either lands in `requests`.
export class FakeOutside {
  constructor(status = SYNCED) {
    this.status = status;
    this.requests = [];
    this.handlers = new Map([
      [
        "/auth/sign-in/email",
        () => ({
          status: 200,
          body: { user: { id: "u-1", email: "ann@example.com", name: "Ann" }, token: TOKEN },
        }),
      ],
      [
        "/organization-members",
        () => ({ status: 200, body: { data: ORGANIZATIONS.map((organization) => ({ organization })) } }),
      ],
      ["/system-toviras", () => ({ status: 201, body: { id: "reg-77", organization: "org-2" } })],
    ]);
  }

  on(pathname, handler) {
    this.handlers.set(pathname, handler);
    return this;
  }

  backendRequests() {
    return this.requests.filter((r) => r.url.startsWith(`${BACKEND}/`));
  }

  statusRequests() {
    return this.requests.filter((r) => r.url === STATUS_URL).length;
  }

  async install(page) {
    const reply = (route, { status, body, contentType = "application/json" }) =>
      route.fulfill({
        status,
        headers: { ...CORS, "content-type": contentType },
        body: typeof body === "string" ? body : JSON.stringify(body),
      });
    await page.route(`${BACKEND}/**`, (route) => {
      const request = route.request();
      if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: CORS });
      const entry = {
        method: request.method(),
        url: request.url(),
        headers: request.headers(),
        body: request.postData(),
      };
      this.requests.push(entry);
      const handler = this.handlers.get(new URL(entry.url).pathname);
      const answer = handler ? handler(entry) : { status: 404, body: { message: "no such route" } };
      if (answer.hang) return new Promise(() => {});
      return reply(route, answer);
    });
    await page.route(STATUS_URL, (route) => {
      this.requests.push({ method: "GET", url: route.request().url(), headers: route.request().headers() });
      if (this.status?.hang) return new Promise(() => {});
      return reply(route, { status: 200, body: this.status });
    });
  }
}

export function drovelService(state = "Running") {
  return service("drovel", state, {
    label: "Drovel Sync",
    port: DROVEL_PORT,
    status: state === "Running" ? { port: DROVEL_PORT } : {},
  });
}

// Kelvane with "web" and drovel; an overrides write is kept as the stored document.
export function drovelApi(state = "Running") {
  const api = new FakeApi();
  api.services = [service("web"), drovelService(state)];
  api.on("POST /api/services/overrides", (req, fake) => {
    fake.overrides = JSON.parse(req.body);
    return { status: 204 };
  });
  return api;
}

export const CONFIGURED = {
  drovel: {
    env: {
      SYNC_KEY: "reg-1",
      SYNC_ORGANIZATION: "org-1",
      SYNC_INSTANCE_ID: "inst-1",
      SYNC_REMOTE_URI: "https://sync.example.test",
    },
  },
};

export const text = (page) => page.locator("body").innerText();
// The page's text with its line breaks and runs of blanks as single blanks.
export const flat = async (page) => (await text(page)).replace(/\s+/g, " ");

// The Sync item of drovel's card.
export const syncItem = (page) => card(page, "drovel").locator(".service-card__item", { hasText: "Sync:" });
