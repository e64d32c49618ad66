// The state of one sync set-up session (the dialog from its opening to its closing) and every
// change it goes through, in one reducer: the sign-in form, the organisations of the signed-in
// user, the registration. The password and the token live here only, so they are gone when the
// dialog closes.
import type { BackendUser, Organization } from "./backend";
import { deriveSyncServerUrl } from "./syncServer";

export type Step = "login" | "select-org" | "configuring";

export interface FieldErrors {
  email?: string;
  password?: string;
}

export interface SetupState {
  step: Step;
  email: string;
  password: string;
  showPassword: boolean;
  showAdvanced: boolean;
  apiUrl: string;
  syncUrl: string;
  fieldErrors: FieldErrors;
  error: string | null;
  busy: boolean;
  user: BackendUser | null;
  token: string | null;
  organizations: Organization[];
  selectedId: string | null;
}

export type SetupEvent =
  | { type: "email"; value: string }
  | { type: "password"; value: string }
  // The sync server follows the API server until it is edited itself.
  | { type: "apiUrl"; value: string }
  | { type: "syncUrl"; value: string }
  | { type: "togglePassword" }
  | { type: "toggleAdvanced" }
  | { type: "select"; id: string }
  // The form was checked: with errors it goes no further.
  | { type: "checked"; fieldErrors: FieldErrors }
  | { type: "busy" }
  | { type: "idle" }
  | { type: "failed"; error: string }
  | { type: "signedIn"; user: BackendUser; token: string; organizations: Organization[] }
  | { type: "configuring" }
  | { type: "configureFailed" }
  | { type: "back" };

export function initialSetup(apiServer: string): SetupState {
  return {
    step: "login",
    email: "",
    password: "",
    showPassword: false,
    showAdvanced: false,
    apiUrl: apiServer,
    syncUrl: deriveSyncServerUrl(apiServer),
    fieldErrors: {},
    error: null,
    busy: false,
    user: null,
    token: null,
    organizations: [],
    selectedId: null,
  };
}

export function setupReducer(state: SetupState, event: SetupEvent): SetupState {
  switch (event.type) {
    case "email":
      return { ...state, email: event.value, fieldErrors: { ...state.fieldErrors, email: undefined } };
    case "password":
      return { ...state, password: event.value, fieldErrors: { ...state.fieldErrors, password: undefined } };
    case "apiUrl":
      return { ...state, apiUrl: event.value, syncUrl: deriveSyncServerUrl(event.value) };
    case "syncUrl":
      return { ...state, syncUrl: event.value };
    case "togglePassword":
      return { ...state, showPassword: !state.showPassword };
    case "toggleAdvanced":
      return { ...state, showAdvanced: !state.showAdvanced };
    case "select":
      return { ...state, selectedId: event.id };
    case "checked":
      return { ...state, fieldErrors: event.fieldErrors };
    case "busy":
      return { ...state, busy: true, error: null };
    case "idle":
      return { ...state, busy: false };
    case "failed":
      return { ...state, error: event.error };
    case "signedIn":
      return {
        ...state,
        user: event.user,
        token: event.token,
        organizations: event.organizations,
        selectedId: event.organizations.length === 1 ? event.organizations[0].id : null,
        step: "select-org",
      };
    case "configuring":
      return { ...state, busy: true, error: null, step: "configuring" };
    case "configureFailed":
      return { ...state, step: "select-org" };
    case "back":
      return { ...state, organizations: [], selectedId: null, error: null, step: "login" };
  }
}
