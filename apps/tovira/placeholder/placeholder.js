// Shows whether the orchestrator's API answers; the full interface replaces this page.
const status = document.getElementById("status");
fetch("http://127.0.0.1:7333/api/orchestrator/status")
  .then((response) => (response.ok ? response.json() : Promise.reject(response.status)))
  .then((body) => { status.textContent = `Orchestrator: ${body.status}`; })
  .catch(() => { status.textContent = "The orchestrator's API does not answer yet."; });
