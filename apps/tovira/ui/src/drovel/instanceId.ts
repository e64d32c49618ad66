import { nanoid } from "nanoid";

// A new id for this installation: 21 URL-safe characters from the platform's secure random
// source.
export function generateInstanceId(): string {
  return nanoid(21);
}
