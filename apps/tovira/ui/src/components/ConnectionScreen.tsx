import { useEffect, useState } from "react";
import { AlertTriangle, Loader2, Settings } from "lucide-react";
import { Button } from "./ui/Button";
import { Card } from "./ui/Card";
import "./ConnectionScreen.css";

export interface ConnectionScreenProps {
  retryCount: number;
  maxRetries: number;
  nextRetryIn: number;
  lastError: string | null;
  // The reachable API is being set up with the default manifest: no attempts, no countdown.
  initializing?: boolean;
  // Why the set-up failed (initialising form only): shown with a way to the settings, where
  // another manifest URL can be given; the window has no address bar to get there otherwise.
  setupError?: string | null;
  onOpenSettings?: () => void;
  onRetry: () => void;
}

// Counts down by itself each second from the value it was last given.
function useLocalCountdown(from: number): number {
  const [given, setGiven] = useState(from);
  const [left, setLeft] = useState(from);
  // A new value restarts the count in the same render, not one frame late.
  if (given !== from) {
    setGiven(from);
    setLeft(from);
  }
  useEffect(() => {
    if (from <= 0) return;
    const timer = setInterval(() => setLeft((s) => (s > 1 ? s - 1 : 0)), 1000);
    return () => clearInterval(timer);
  }, [from]);
  return left;
}

export function ConnectionScreen({
  retryCount,
  maxRetries,
  nextRetryIn,
  lastError,
  initializing = false,
  setupError = null,
  onOpenSettings,
  onRetry,
}: ConnectionScreenProps) {
  const attempts = initializing ? 0 : retryCount;
  const error = initializing ? null : lastError;
  const countdown = useLocalCountdown(initializing ? 0 : nextRetryIn);

  if (attempts >= maxRetries) {
    return (
      <div className="connection-screen">
        <Card className="connection-card" role="alert">
          <AlertTriangle className="connection-icon connection-icon--warning" aria-hidden />
          <h1>Service Unavailable</h1>
          <p>Unable to connect to Tovira services after multiple attempts</p>
          {error && (
            <div className="connection-error">
              <strong>Error details:</strong>
              <code>{error}</code>
            </div>
          )}
          <div className="connection-checklist">
            <p>Please check that:</p>
            <p>• Tovira services are running</p>
            <p>• Network connection is stable</p>
            <p>• No firewall blocking connections</p>
          </div>
          <Button onClick={onRetry}>Try Again</Button>
        </Card>
      </div>
    );
  }

  return (
    <div className="connection-screen">
      <Card className="connection-card" aria-live="polite">
        <Loader2 className="connection-icon connection-icon--spinning" aria-hidden />
        <h1>{initializing ? "Initializing Tovira" : "Starting Tovira"}</h1>
        <p>{initializing ? "Loading default configuration..." : "Connecting to orchestrator services..."}</p>
        {attempts > 0 && (
          <p className="connection-attempt">
            Attempt {attempts} of {maxRetries}
          </p>
        )}
        {countdown > 0 ? (
          <p className="connection-countdown">
            Retrying in {countdown} {countdown === 1 ? "second" : "seconds"}...
          </p>
        ) : (
          <p className="connection-hint">
            {initializing
              ? "Setting up your workspace for the first time"
              : "Please wait while services initialize"}
          </p>
        )}
        {error && attempts > 0 && <p className="connection-last-error">Last error: {error}</p>}
        {initializing && setupError && (
          <div className="connection-error">
            <strong>Setup failed:</strong>
            <code>{setupError}</code>
          </div>
        )}
        <div className="connection-actions">
          <Button variant="outline" onClick={onRetry} disabled={countdown > 0}>
            {countdown > 0 ? "Retrying..." : "Retry Now"}
          </Button>
          {initializing && setupError && onOpenSettings && (
            <Button onClick={onOpenSettings}>
              <Settings size={16} aria-hidden="true" /> Open Settings
            </Button>
          )}
        </div>
      </Card>
    </div>
  );
}
