import { useEffect } from "react";
import { createBrowserRouter, Navigate, Outlet, RouterProvider, useRouteError } from "react-router";
import { Toaster } from "sonner";
import { ErrorBoundary } from "./components/ErrorBoundary";
import { IndexPage } from "./pages/IndexPage";
import { loadSettingsPage } from "./routes";
import { useAppStore } from "./store/appStore";

// The router's own error screen would stand in for ours: an error it catches is thrown on to
// the application's boundary.
function RethrowRouteError(): never {
  throw useRouteError();
}

export function createRouter() {
  return createBrowserRouter([
    {
      element: <Outlet />,
      ErrorBoundary: RethrowRouteError,
      children: [
        { path: "/", element: <IndexPage /> },
        {
          path: "/settings",
          lazy: async () => ({ Component: (await loadSettingsPage()).SettingsPage }),
        },
        // The window serves the document for any path; one the interface does not know leads home.
        { path: "*", element: <Navigate to="/" replace /> },
      ],
    },
  ]);
}

const router = createRouter();

export function App() {
  useEffect(() => {
    void useAppStore.getState().initialize();
    return () => useAppStore.getState().cleanup();
  }, []);
  return (
    <ErrorBoundary>
      <RouterProvider router={router} />
      <Toaster theme="system" position="bottom-right" richColors closeButton />
    </ErrorBoundary>
  );
}
