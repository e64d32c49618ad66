// Puts a record on the clipboard as JSON indented by two spaces: the real values, secrets
// included, since the user asked for the record itself. A failure is only written to the
// console, and the result says whether the copy happened.
export async function copyJson(value: unknown): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(JSON.stringify(value, null, 2));
    return true;
  } catch (error) {
    console.error("Failed to copy:", error);
    return false;
  }
}
