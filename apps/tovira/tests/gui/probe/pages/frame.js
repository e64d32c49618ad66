// Runs in a frame of the probe page: the bridge must not be there, and a message posted straight
// to the shell's handler, without the main frame's token, must be refused.
(async () => {
  "use strict";
  const result = {
    invoke: typeof window.invoke,
    tovira: typeof window.__TOVIRA__,
  };
  const handler = window.webkit?.messageHandlers?.tovira;
  if (!handler) {
    result.handler = "absent";
  } else {
    result.handler = "present";
    const call = JSON.stringify({ token: "guessed", cmd: "check_service_status", args: {} });
    try {
      result.reply = await handler.postMessage(call);
    } catch (error) {
      result.rejected = String(error);
    }
  }
  window.parent.postMessage({ probeFrame: result }, "tovira://localhost");
})();
