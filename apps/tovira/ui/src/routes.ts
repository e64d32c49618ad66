// The pages that are loaded on first use. The same loader serves the route and the prefetch on
// intent, so the chunk is fetched once whichever comes first.
export const loadDashboardPage = () => import("./pages/DashboardPage");
export const loadSettingsPage = () => import("./pages/SettingsPage");
