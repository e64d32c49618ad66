import { useEffect, useReducer, useRef, useState, type FormEvent } from "react";
import { Dialog } from "radix-ui";
import {
  ArrowLeft,
  Building2,
  Check,
  ChevronDown,
  ChevronRight,
  CircleAlert,
  Eye,
  EyeOff,
  LoaderCircle,
  X,
} from "lucide-react";
import { toast } from "sonner";
import { config } from "../config";
import { listOrganizations, registerInstallation, signIn } from "../drovel/backend";
import { generateInstanceId } from "../drovel/instanceId";
import { buildDrovelOverride, DROVEL_SERVICE, withDrovelOverride } from "../drovel/overrides";
import { initialSetup, setupReducer, type FieldErrors, type Step } from "../drovel/setupSession";
import { deriveSyncServerUrl } from "../drovel/syncServer";
import { useAppStore } from "../store/appStore";
import { Button } from "./ui/Button";
import "./ui/dialog.css";
import "./DrovelSetupDialog.css";

export interface DrovelSetupDialogProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onSuccess?: () => void;
  // The back end to sign in at; the build's setting unless given.
  apiServer?: string;
}

const HEADERS: Record<Step, { title: string; description: string }> = {
  login: { title: "Sign In", description: "Sign in to configure sync for this device" },
  "select-org": { title: "Select Organization", description: "Choose which organization to sync with" },
  configuring: { title: "Configuring Sync", description: "Setting up sync configuration..." },
};

export const NO_FIELD_KEY = "Sync set-up is not available: this build has no field-encryption key";

const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function validate(email: string, password: string): FieldErrors {
  const errors: FieldErrors = {};
  const trimmed = email.trim();
  if (trimmed === "") errors.email = "Email is required";
  else if (!EMAIL.test(trimmed)) errors.email = "Please enter a valid email address";
  if (password === "") errors.password = "Password is required";
  return errors;
}

const messageOf = (error: unknown, fallback: string) =>
  error instanceof Error && error.message ? error.message : fallback;

const capitalise = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

// Signs the user in at the maker's back end, lets them pick an organisation, registers this
// installation there and writes drovel's overrides. Everything the user typed or received
// (the password, the token) lives only in the session below, which closing the dialog unmounts.
// The organisation's picture, or a building when it has none or it cannot be loaded (an http
// address, which the window's content policy refuses, or a broken link).
export function OrganizationPicture({ url }: { url?: string | null }) {
  const [failed, setFailed] = useState(false);
  if (url && /^https:\/\//i.test(url) && !failed) {
    return <img className="drovel-org-picture" src={url} alt="" onError={() => setFailed(true)} />;
  }
  return (
    <span className="drovel-org-picture drovel-org-picture--none">
      <Building2 size={20} aria-hidden />
    </span>
  );
}

export function DrovelSetupDialog({
  open,
  onOpenChange,
  onSuccess,
  apiServer = config.backendUrl,
}: DrovelSetupDialogProps) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="ui-dialog-overlay" />
        <Dialog.Content className="ui-dialog drovel-setup">
          <SetupSession apiServer={apiServer} onClose={() => onOpenChange(false)} onSuccess={onSuccess} />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function ErrorAlert({ title, text }: { title: string; text: string }) {
  return (
    <div className="drovel-alert" role="alert">
      <CircleAlert size={16} aria-hidden />
      <div>
        <strong>{title}</strong>
        <p>{text}</p>
      </div>
    </div>
  );
}

interface SetupSessionProps {
  apiServer: string;
  onClose: () => void;
  onSuccess?: () => void;
}

function SetupSession({ apiServer, onClose, onSuccess }: SetupSessionProps) {
  const [state, dispatch] = useReducer(setupReducer, apiServer, initialSetup);
  const {
    step,
    email,
    password,
    showPassword,
    showAdvanced,
    apiUrl,
    syncUrl,
    fieldErrors,
    error,
    busy,
    user,
    token,
    organizations,
    selectedId,
  } = state;

  // Closing the dialog ends the session: requests in flight are aborted and their answers
  // dropped, so no credential outlives it.
  const alive = useRef(true);
  const requests = useRef<AbortController | null>(null);
  useEffect(() => {
    alive.current = true;
    requests.current = new AbortController();
    return () => {
      alive.current = false;
      requests.current?.abort();
    };
  }, []);
  const signal = () => requests.current?.signal;

  const fieldKey = config.fieldEncryptionKey;
  const header = HEADERS[step];

  async function submitLogin(event: FormEvent) {
    event.preventDefault();
    if (busy || !fieldKey) return;
    const errors = validate(email, password);
    dispatch({ type: "checked", fieldErrors: errors });
    if (errors.email || errors.password) return;
    dispatch({ type: "busy" });
    try {
      const session = await signIn(apiUrl, email.trim(), password, signal());
      const found = await listOrganizations(apiUrl, session.user.id, session.token, signal());
      if (!alive.current) return;
      if (found.length === 0) {
        dispatch({ type: "failed", error: "No organizations found for this account" });
        return;
      }
      dispatch({ type: "signedIn", user: session.user, token: session.token, organizations: found });
    } catch (failure) {
      if (!alive.current) return;
      const message = messageOf(failure, "Login failed");
      dispatch({ type: "failed", error: message });
      toast.error(message);
    } finally {
      if (alive.current) dispatch({ type: "idle" });
    }
  }

  async function configure() {
    const organization = organizations.find((o) => o.id === selectedId);
    if (busy || !organization || !user || !token) return;
    dispatch({ type: "configuring" });
    try {
      if (!fieldKey) throw new Error(NO_FIELD_KEY);
      const registration = await registerInstallation(apiUrl, organization.id, token, signal());
      const entry = buildDrovelOverride({
        syncKey: registration.id,
        organization: registration.organization,
        syncServerUrl: syncUrl,
        instanceId: generateInstanceId(),
        fieldEncryptionKey: fieldKey,
      });
      // Read the stored document again right before the write: entries another view added
      // since this dialog opened must survive it.
      const store = useAppStore.getState();
      const stored = await store.reloadServiceOverrides();
      if (!alive.current) return;
      // From here the new configuration is written; it runs to its end even if the dialog
      // is closed meanwhile, so drovel is not left configured but not restarted.
      await store.updateServiceOverrides(withDrovelOverride(stored, entry));
      toast.success("Sync configuration saved");
      await store.restartService(DROVEL_SERVICE);
      toast.success(`Drovel service configured for ${organization.name}`);
      onClose();
      onSuccess?.();
    } catch (failure) {
      if (!alive.current) return;
      toast.error(messageOf(failure, "Configuration failed"));
      dispatch({ type: "configureFailed" });
    } finally {
      if (alive.current) dispatch({ type: "idle" });
    }
  }

  const backToLogin = () => dispatch({ type: "back" });

  const selected = organizations.find((o) => o.id === selectedId);

  return (
    <>
      <div className="drovel-setup-header">
        {step === "select-org" && !busy && (
          <button type="button" className="drovel-setup-back" aria-label="Back" onClick={backToLogin}>
            <ArrowLeft size={18} aria-hidden />
          </button>
        )}
        <div>
          <Dialog.Title className="ui-dialog-title">{header.title}</Dialog.Title>
          <Dialog.Description className="drovel-setup-description">{header.description}</Dialog.Description>
        </div>
      </div>

      {step === "login" && (
        <form className="drovel-setup-form" noValidate onSubmit={(event) => void submitLogin(event)}>
          {!fieldKey && <ErrorAlert title="Sync Unavailable" text={NO_FIELD_KEY} />}
          {error && <ErrorAlert title="Login Failed" text={error} />}

          <div className="drovel-field">
            <label htmlFor="drovel-email">
              Email <span className="drovel-required">*</span>
            </label>
            <input
              id="drovel-email"
              type="email"
              autoComplete="email"
              placeholder="name@example.com"
              autoFocus
              disabled={busy}
              value={email}
              aria-invalid={fieldErrors.email ? true : undefined}
              onChange={(e) => {
                dispatch({ type: "email", value: e.target.value });
              }}
            />
            {fieldErrors.email && <p className="drovel-field-error">{fieldErrors.email}</p>}
          </div>

          <div className="drovel-field">
            <label htmlFor="drovel-password">
              Password <span className="drovel-required">*</span>
            </label>
            <div className="drovel-password">
              <input
                id="drovel-password"
                type={showPassword ? "text" : "password"}
                autoComplete="current-password"
                placeholder="Enter your password"
                disabled={busy}
                value={password}
                aria-invalid={fieldErrors.password ? true : undefined}
                onChange={(e) => {
                  dispatch({ type: "password", value: e.target.value });
                }}
              />
              <button
                type="button"
                className="drovel-password-toggle"
                aria-label={showPassword ? "Hide password" : "Show password"}
                disabled={busy}
                onClick={() => dispatch({ type: "togglePassword" })}
              >
                {showPassword ? <EyeOff size={16} aria-hidden /> : <Eye size={16} aria-hidden />}
              </button>
            </div>
            {fieldErrors.password && <p className="drovel-field-error">{fieldErrors.password}</p>}
          </div>

          <button
            type="button"
            className="drovel-advanced-toggle"
            aria-expanded={showAdvanced}
            disabled={busy}
            onClick={() => dispatch({ type: "toggleAdvanced" })}
          >
            {showAdvanced ? <ChevronDown size={14} aria-hidden /> : <ChevronRight size={14} aria-hidden />}
            Advanced
          </button>
          {showAdvanced && (
            <div className="drovel-advanced">
              <div className="drovel-field">
                <label htmlFor="drovel-api-server">API Server</label>
                <input
                  id="drovel-api-server"
                  type="url"
                  placeholder={config.backendUrl}
                  disabled={busy}
                  value={apiUrl}
                  onChange={(e) => {
                    dispatch({ type: "apiUrl", value: e.target.value });
                  }}
                />
              </div>
              <div className="drovel-field">
                <label htmlFor="drovel-sync-server">Sync Server</label>
                <input
                  id="drovel-sync-server"
                  type="url"
                  placeholder={deriveSyncServerUrl(config.backendUrl)}
                  disabled={busy}
                  value={syncUrl}
                  onChange={(e) => dispatch({ type: "syncUrl", value: e.target.value })}
                />
                <p className="drovel-field-hint">Auto-derived from API server</p>
              </div>
            </div>
          )}

          <Button type="submit" className="drovel-setup-submit" disabled={busy || !fieldKey}>
            {busy ? (
              <>
                <LoaderCircle size={16} className="drovel-spin" aria-hidden /> Signing in...
              </>
            ) : (
              "Sign In"
            )}
          </Button>
        </form>
      )}

      {step === "select-org" && (
        <div className="drovel-setup-form">
          <p className="drovel-setup-lead">Select the organization you want to sync with this device:</p>
          <div className="drovel-org-list">
            {organizations.map((organization) => {
              const isSelected = organization.id === selectedId;
              return (
                <button
                  key={organization.id}
                  type="button"
                  className={`drovel-org${isSelected ? " drovel-org--selected" : ""}`}
                  aria-pressed={isSelected}
                  disabled={busy}
                  onClick={() => dispatch({ type: "select", id: organization.id })}
                >
                  <OrganizationPicture url={organization.picUrl} />
                  <span className="drovel-org-text">
                    <span className="drovel-org-name">
                      {organization.name}
                      {isSelected && <Check size={16} className="drovel-org-check" aria-label="Selected" />}
                    </span>
                    <span className="drovel-org-type">{capitalise(String(organization.type ?? ""))}</span>
                    {organization.description && (
                      <span className="drovel-org-description">{organization.description}</span>
                    )}
                  </span>
                </button>
              );
            })}
          </div>
          <Button
            className="drovel-setup-submit"
            disabled={!selectedId || busy}
            onClick={() => void configure()}
          >
            {busy ? "Configuring..." : "Continue"}
          </Button>
        </div>
      )}

      {step === "configuring" && (
        <div className="drovel-configuring">
          <LoaderCircle size={28} className="drovel-spin" aria-hidden />
          <p>Configuring sync for {selected?.name}...</p>
        </div>
      )}

      <Dialog.Close asChild>
        <button type="button" className="drovel-setup-close" aria-label="Close">
          <X size={16} aria-hidden />
        </button>
      </Dialog.Close>
    </>
  );
}
