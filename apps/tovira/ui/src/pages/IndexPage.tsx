import { lazy, Suspense, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { toast } from "sonner";
import { useShallow } from "zustand/react/shallow";
import { ConnectionScreen } from "../components/ConnectionScreen";
import { config } from "../config";
import { loadDashboardPage } from "../routes";
import { useAppStore } from "../store/appStore";
import { describeError } from "../store/errorInfo";

const DashboardPage = lazy(() => loadDashboardPage().then((m) => ({ default: m.DashboardPage })));

// The page at "/": the connection screens until the API answers and has services, then the
// dashboard. A fresh installation (the API answers that no manifest is stored) is set up once
// per page with the default manifest and a start of the orchestrator. A set-up that fails says
// why and leads to the settings; a manifest stored by any road ends the wait on the next poll.
export function IndexPage() {
  const navigate = useNavigate();
  const [setupError, setSetupError] = useState<string | null>(null);
  const s = useAppStore(
    useShallow((state) => ({
      connectionState: state.connectionState,
      manifest: state.manifest,
      hasServices: state.services.length > 0,
      manifestLoading: state.isLoading.manifest === true,
      manifestError: state.errors.manifest ?? null,
      retryCount: state.retryCount,
      maxRetries: state.maxRetries,
      nextRetryIn: state.nextRetryIn,
      lastError: state.lastError,
    })),
  );
  const tried = useRef(false);
  // The manifest is not polled: a fetch that failed while the API was out of reach says nothing
  // about whether one is stored, and setting the default one then would replace the user's. So
  // it is asked for once more each time the connection comes back.
  const mayRefetch = useRef(false);

  useEffect(() => {
    if (s.connectionState !== "connected") {
      mayRefetch.current = true;
      return;
    }
    if (s.manifest !== null || tried.current || s.manifestLoading) return;
    if (s.manifestError?.status !== 404) {
      if (s.manifestError !== null && mayRefetch.current) {
        mayRefetch.current = false;
        void useAppStore.getState().fetchManifest();
      }
      return;
    }
    tried.current = true;
    console.log("Auto-initializing with default manifest...");
    void (async () => {
      try {
        const { setManifestFromUrl, startOrchestrator } = useAppStore.getState();
        await setManifestFromUrl(config.defaultManifestUrl);
        await startOrchestrator();
        toast.success("Tovira initialized");
      } catch (error) {
        console.error("Auto-initialization failed:", error);
        const reason = describeError(error);
        setSetupError(reason);
        toast.error("Failed to initialize. You can change manifest URL in Settings.", {
          description: reason,
        });
      }
    })();
  }, [s.connectionState, s.manifest, s.manifestLoading, s.manifestError]);

  const retry = () => {
    useAppStore.getState().resetConnectionState();
    tried.current = false;
    window.location.reload();
  };

  if (s.connectionState !== "connected") {
    return (
      <ConnectionScreen
        retryCount={s.retryCount}
        maxRetries={s.maxRetries}
        nextRetryIn={s.nextRetryIn}
        lastError={s.lastError}
        onRetry={retry}
      />
    );
  }
  const initializing = (
    <ConnectionScreen
      retryCount={0}
      maxRetries={s.maxRetries}
      nextRetryIn={0}
      lastError={null}
      initializing
      setupError={s.manifest === null ? setupError : null}
      onOpenSettings={() => void navigate("/settings")}
      onRetry={retry}
    />
  );
  if (s.manifest === null || !s.hasServices) return initializing;
  return (
    <Suspense fallback={initializing}>
      <DashboardPage />
    </Suspense>
  );
}
