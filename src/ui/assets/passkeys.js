// Vost Console browser script. Pages carry no inline code: every behaviour hangs on the
// data attributes that the page templates place. It drives each passkey ceremony, follows
// approved operations until the host has reconciled, and keeps the targets overview live.
"use strict";

(() => {
  const ACTION_HOOKS = [
    "data-passkey-login",
    "data-passkey-enroll",
    "data-passkey-add",
    "data-passkey-remove",
    "data-candidate-select",
    "data-activate",
    "data-rollback",
    "data-policy-change",
    "data-machine-create",
    "data-machine-revoke",
    "data-machine-copy",
    "data-host-create",
    "data-inventory-copy",
  ];
  const HOOK_SELECTOR = ACTION_HOOKS.map((hook) => `[${hook}]`).join(",");
  const FOLLOW_LIMIT_MS = 180000;
  const FOLLOW_INTERVAL_MS = 1000;

  // ---- Bytes ---------------------------------------------------------------------------

  // Unpadded base64url text to bytes.
  function decodeBytes(text) {
    let base64 = String(text).replace(/-/g, "+").replace(/_/g, "/");
    while (base64.length % 4 !== 0) base64 += "=";
    const binary = atob(base64);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return bytes;
  }

  // Bytes (an ArrayBuffer or a view of one) to unpadded base64url text.
  function encodeBytes(buffer) {
    const bytes = buffer instanceof ArrayBuffer
      ? new Uint8Array(buffer)
      : new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
    let binary = "";
    for (let i = 0; i < bytes.length; i += 1) binary += String.fromCharCode(bytes[i]);
    return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  // ---- WebAuthn ------------------------------------------------------------------------

  // Decodes the binary members of a begin call's public_key; everything else passes as is.
  function prepareOptions(publicKey) {
    const options = { ...publicKey };
    options.challenge = decodeBytes(publicKey.challenge);
    if (publicKey.user) options.user = { ...publicKey.user, id: decodeBytes(publicKey.user.id) };
    for (const list of ["allowCredentials", "excludeCredentials"]) {
      if (Array.isArray(publicKey[list])) {
        options[list] = publicKey[list].map((entry) => ({ ...entry, id: decodeBytes(entry.id) }));
      }
    }
    return options;
  }

  function serializeCredential(credential) {
    if (typeof credential.toJSON === "function") return credential.toJSON();
    const response = {};
    for (const name of ["clientDataJSON", "attestationObject", "authenticatorData", "signature", "userHandle"]) {
      const value = credential.response[name];
      if (isBytes(value)) response[name] = encodeBytes(value);
    }
    if (typeof credential.response.getTransports === "function") {
      response.transports = credential.response.getTransports();
    }
    return {
      id: credential.id,
      rawId: encodeBytes(credential.rawId),
      type: credential.type,
      response,
      clientExtensionResults:
        typeof credential.getClientExtensionResults === "function" ? credential.getClientExtensionResults() : {},
      authenticatorAttachment: credential.authenticatorAttachment,
    };
  }

  function requireCredentials() {
    if (!window.PublicKeyCredential || !navigator.credentials) {
      throw new Error("Passkeys are unavailable in this browser.");
    }
  }

  // "Assert": a credential request with the prepared options.
  async function assertWith(publicKey) {
    requireCredentials();
    const credential = await navigator.credentials.get({ publicKey: prepareOptions(publicKey) });
    if (!credential) throw new Error("No passkey was provided.");
    return serializeCredential(credential);
  }

  // "Create": a credential creation with the prepared options.
  async function createWith(publicKey) {
    requireCredentials();
    const credential = await navigator.credentials.create({ publicKey: prepareOptions(publicKey) });
    if (!credential) throw new Error("No passkey was created.");
    return serializeCredential(credential);
  }

  // ---- Page helpers --------------------------------------------------------------------

  function setStatus(text) {
    const status = document.querySelector("[data-passkey-status]");
    if (status) status.textContent = text;
  }

  // Reads the page again and swaps in its lists, so what was just made shows at once while
  // the rest of the page (a credential shown once, the status line) stays as it is.
  async function refreshLists() {
    const response = await fetch(window.location.href, { credentials: "same-origin" });
    if (!response.ok) return;
    const fresh = new DOMParser().parseFromString(await response.text(), "text/html");
    const lists = fresh.querySelectorAll("[data-refresh-list]");
    document.querySelectorAll("[data-refresh-list]").forEach((list, i) => {
      if (lists[i]) list.replaceWith(document.importNode(lists[i], true));
    });
  }

  function csrfToken() {
    const meta = document.querySelector('meta[name="csrf-token"]');
    return meta ? meta.getAttribute("content") || "" : "";
  }

  function element(hook) {
    return document.querySelector(`[${hook}]`);
  }

  function valueOf(hook) {
    const field = element(hook);
    return field && typeof field.value === "string" ? field.value : "";
  }

  function checkedValues(hook) {
    return Array.from(document.querySelectorAll(`[${hook}]`))
      .filter((box) => box.checked)
      .map((box) => box.value);
  }

  // The page's main element names its target in the attribute itself.
  function operationTarget() {
    const holder = element("data-operation-target");
    return holder ? holder.getAttribute("data-operation-target") || "" : "";
  }

  function confirmed(text) {
    return window.confirm(text);
  }

  function reveal(hook) {
    const panel = element(hook);
    if (panel) panel.hidden = false;
  }

  // Points a download link at a local file made of text.
  function offerDownload(hook, text, type, filename) {
    const link = element(hook);
    if (!link) return;
    const previous = link.getAttribute("href");
    if (previous && previous.startsWith("blob:")) URL.revokeObjectURL(previous);
    link.href = URL.createObjectURL(new Blob([text], { type }));
    if (filename) link.download = filename;
  }

  function sleep(ms) {
    return new Promise((resolve) => {
      window.setTimeout(resolve, ms);
    });
  }

  // ---- JSON calls ----------------------------------------------------------------------

  // The console itself answered and refused the request (a 4xx reply with its error).
  class Refused extends Error {}

  async function postJSON(path, body) {
    const response = await fetch(path, {
      method: "POST",
      credentials: "same-origin",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": csrfToken() },
      body: JSON.stringify(body),
    });
    let reply;
    try {
      reply = await response.json();
    } catch {
      throw new Error("The server returned an invalid response.");
    }
    if (!response.ok) {
      let message = reply && typeof reply.error === "string" && reply.error ? reply.error : "The request failed.";
      // The fixed text says what was refused; the reason says why.
      if (reply && typeof reply.reason === "string" && reply.reason) message = `${message}: ${reply.reason}`;
      throw response.status < 500 ? new Refused(message) : new Error(message);
    }
    return reply;
  }

  // ---- Actions -------------------------------------------------------------------------

  async function signIn() {
    setStatus("Waiting for your passkey…");
    const begin = await postJSON("/api/auth/login/begin", {});
    const credential = await assertWith(begin.public_key);
    await postJSON("/api/auth/login/finish", { ceremony_token: begin.ceremony_token, credential });
    window.location.assign(returnPath());
  }

  // The page that sent the operator to sign in: a path of this origin only.
  function returnPath() {
    const next = new URLSearchParams(window.location.search).get("next") || "";
    if (!/^\/(?![\/\\])[^\s\\]*$/.test(next)) return "/app/";
    const url = new URL(next, window.location.origin);
    return url.origin === window.location.origin ? `${url.pathname}${url.search}` : "/app/";
  }

  async function enroll() {
    const token = valueOf("data-enrollment-token");
    const label = valueOf("data-passkey-label");
    setStatus("Creating your passkey…");
    let begin;
    try {
      begin = await postJSON("/api/auth/enroll/begin", { enrollment_token: token, label });
    } catch (error) {
      // A token works once, for 15 minutes: say how to get another.
      if (error instanceof Refused) {
        throw new Refused(`${error.message}. A token works once and for 15 minutes; root on the console's machine writes a new one with: vost-console admin recover -config <absolute path of server.json> -username <you> -reason "…" -out <new file>.`);
      }
      throw error;
    }
    const credential = await createWith(begin.public_key);
    await postJSON("/api/auth/enroll/finish", { ceremony_token: begin.ceremony_token, credential });
    setStatus("Passkey enrolled. You can now sign in.");
  }

  async function addPasskey() {
    const label = valueOf("data-passkey-label");
    setStatus("Creating your additional passkey…");
    const begin = await postJSON("/api/auth/register/begin", { label });
    const credential = await createWith(begin.public_key);
    await postJSON("/api/auth/register/finish", { ceremony_token: begin.ceremony_token, credential });
    setStatus("Passkey enrolled.");
    await refreshLists();
  }

  async function removePasskey(button) {
    const credentialId = button.getAttribute("data-credential-id") || "";
    const label = button.getAttribute("data-credential-label") || "this passkey";
    if (!confirmed(`Remove ${label}?\n\nA fresh passkey assertion is required. This cannot be undone.`)) {
      throw new Error("Removal cancelled.");
    }
    setStatus("Waiting for a fresh passkey assertion…");
    const begin = await postJSON("/api/auth/passkeys/remove/begin", { credential_id: credentialId });
    const credential = await assertWith(begin.public_key);
    setStatus("Removing the selected passkey…");
    await postJSON("/api/auth/passkeys/remove/finish", {
      credential_id: credentialId,
      ceremony_token: begin.ceremony_token,
      credential,
    });
    setStatus("Passkey removed.");
    window.location.reload();
  }

  // Shows the exact approval payload in the page's modal dialog; true when the operator
  // closes it with "continue".
  // The change in human terms above the digests: versions, changed keys, secret references.
  function showReview(dialog, change, fill) {
    const r = change && typeof change === "object" ? change : null;
    const keys = dialog.querySelector("[data-approval-keys]");
    if (keys) keys.replaceChildren();
    if (!r) {
      fill("data-approval-change", "The change could not be described; compare the digests below.");
      fill("data-approval-configuration-summary", "");
      fill("data-approval-secrets", "");
      return;
    }
    fill("data-approval-change", `${r.service} ${r.active_version} → ${r.version}`);
    const config = r.configuration;
    if (typeof config === "string") {
      fill("data-approval-configuration-summary", `Configuration: ${config}.`);
      fill("data-approval-secrets", "");
      return;
    }
    const changes = Array.isArray(config.changes) ? config.changes : [];
    const spec = config.service_specification_changed ? " The service specification changes too." : "";
    fill("data-approval-configuration-summary",
      `${changes.length ? `Configuration: ${changes.length} value(s) change.` : "Configuration values are unchanged."}${spec}`);
    const shownValue = (value) => (value == null ? "(unset)" : String(value));
    for (const c of changes) {
      const item = document.createElement("li");
      item.textContent = `${c.key}: ${shownValue(c.from)} → ${shownValue(c.to)}`;
      if (keys) keys.append(item);
    }
    const added = Array.isArray(config.secret_references_added) ? config.secret_references_added : [];
    const removed = Array.isArray(config.secret_references_removed) ? config.secret_references_removed : [];
    const parts = [];
    if (added.length) parts.push(`secret references added: ${added.join(", ")}`);
    if (removed.length) parts.push(`secret references removed: ${removed.join(", ")}`);
    fill("data-approval-secrets", parts.length ? `${parts.join("; ")}.` : "");
  }

  function review(approval, change) {
    const dialog = element("data-approval-dialog");
    if (!dialog || typeof HTMLDialogElement === "undefined" || !(dialog instanceof HTMLDialogElement) ||
        typeof dialog.showModal !== "function") {
      throw new Error("The operation review is unavailable in this browser.");
    }
    const payload = approval || {};
    const fill = (hook, value) => {
      const field = dialog.querySelector(`[${hook}]`);
      if (field) field.textContent = value == null ? "" : String(value);
    };
    fill("data-approval-action", String(payload.action == null ? "" : payload.action).toUpperCase());
    fill("data-approval-target", payload.target_id);
    fill("data-approval-environment", payload.environment);
    fill("data-approval-artifact", payload.artifact_digest);
    fill("data-approval-configuration", payload.configuration_digest);
    fill("data-approval-active", payload.active_release || "none");
    fill("data-approval-previous", payload.previous_release || "none");
    showReview(dialog, change, fill);
    dialog.returnValue = "";
    return new Promise((resolve, reject) => {
      dialog.addEventListener("close", () => resolve(dialog.returnValue === "continue"), { once: true });
      try {
        dialog.showModal();
      } catch {
        reject(new Error("The operation review is unavailable in this browser."));
      }
    });
  }

  class OperationEnded extends Error {}

  // Polls the operation until it has succeeded, ended otherwise, or the time is up. Error
  // replies and network failures are expected while the console replaces a service.
  async function followOperation(operationId) {
    const started = Date.now();
    while (Date.now() - started < FOLLOW_LIMIT_MS) {
      try {
        const response = await fetch(`/api/operations/${encodeURIComponent(operationId)}`, {
          credentials: "same-origin",
          headers: { Accept: "application/json" },
          cache: "no-store",
        });
        if (response.ok) {
          const reply = await response.json();
          if (reply.status === "succeeded") return;
          if (reply.status === "failed" || reply.status === "invalidated") {
            throw new OperationEnded(reply.failure || "The operation did not complete.");
          }
        }
      } catch (error) {
        if (error instanceof OperationEnded) throw error;
      }
      setStatus("Vost is applying the operation; reconnecting across any service replacement…");
      await sleep(FOLLOW_INTERVAL_MS);
    }
    throw new Error("The operation is still reconciling. Refresh this page to review its status.");
  }

  async function approveOperation(kind) {
    const target = operationTarget();
    const candidateField = element("data-candidate-id");
    const candidate = candidateField && typeof candidateField.value === "string" ? candidateField.value.trim() : "";
    if (kind === "activate" && !candidate) {
      throw new Error("Select a staged candidate before requesting approval.");
    }
    setStatus("Refreshing managed-host state…");
    const begin = kind === "activate"
      ? await postJSON("/api/operations/activate/begin", { candidate_id: candidate })
      : await postJSON("/api/operations/rollback/begin", { target_id: target });
    if (!(await review(begin.approval, begin.review))) throw new Error("Approval cancelled.");
    if (!confirmed("Vost is ready for passkey approval. Select OK to continue.")) {
      throw new Error("Approval cancelled.");
    }
    setStatus("Waiting for your passkey…");
    const credential = await assertWith(begin.ceremony.public_key);
    setStatus("Approval verified; Vost is applying the exact operation…");
    try {
      await postJSON("/api/operations/finish", {
        operation_id: begin.operation_id,
        ceremony_token: begin.ceremony.ceremony_token,
        credential,
      });
    } catch (error) {
      // A refusal is final: nothing was approved, so there is nothing to follow.
      if (error instanceof Refused) throw new Error(`Approval refused: ${error.message}`);
      // The console may be the service being replaced: the operation's own status decides.
      setStatus("The Console connection changed during deployment; verifying authoritative operation state…");
    }
    await followOperation(begin.operation_id);
    setStatus("Operation completed and reconciled.");
    window.location.reload();
  }

  async function changePolicy(button) {
    const target = operationTarget();
    const policy = button.getAttribute("data-policy-change") || "";
    if (!confirmed(`Change ${target} activation policy to ${policy}?\n\nRollback will still require a passkey.`)) {
      throw new Error("Policy change cancelled.");
    }
    const begin = await postJSON("/api/targets/policy/begin", { target_id: target, activation_policy: policy });
    const credential = await assertWith(begin.ceremony.public_key);
    await postJSON("/api/targets/policy/finish", {
      request: begin.request,
      ceremony_token: begin.ceremony.ceremony_token,
      credential,
    });
    window.location.reload();
  }

  async function createMachineCredential() {
    const request = {
      name: valueOf("data-machine-name"),
      lifetime_days: Number(valueOf("data-machine-lifetime")),
      scopes: checkedValues("data-machine-scope"),
      target_grants: checkedValues("data-machine-target"),
    };
    setStatus("Binding the exact scopes and targets to a fresh passkey assertion…");
    const begin = await postJSON("/api/machine-credentials/create/begin", request);
    const credential = await assertWith(begin.ceremony.public_key);
    const created = await postJSON("/api/machine-credentials/create/finish", {
      request: begin.request,
      ceremony_token: begin.ceremony.ceremony_token,
      credential,
    });
    const output = element("data-machine-token");
    if (output) output.textContent = created.token;
    reveal("data-machine-token-result");
    offerDownload("data-machine-download", `${created.token}\n`, "text/plain");
    setStatus("Credential created. Copy or download it now; Vost cannot show it again.");
    await refreshLists();
  }

  async function revokeMachineCredential(button) {
    const id = button.getAttribute("data-machine-revoke") || "";
    if (!confirmed("Revoke this machine credential? A fresh passkey assertion is required.")) {
      throw new Error("Revocation cancelled.");
    }
    const begin = await postJSON("/api/machine-credentials/revoke/begin", {
      id,
      reason: "operator-requested rotation",
    });
    const credential = await assertWith(begin.ceremony.public_key);
    await postJSON("/api/machine-credentials/revoke/finish", {
      request: begin.request,
      ceremony_token: begin.ceremony.ceremony_token,
      credential,
    });
    window.location.reload();
  }

  async function copyText(text) {
    if (!navigator.clipboard || typeof navigator.clipboard.writeText !== "function") {
      throw new Error("Clipboard access is unavailable in this browser.");
    }
    await navigator.clipboard.writeText(text);
  }

  async function copyMachineCredential() {
    const output = element("data-machine-token");
    const token = output ? output.textContent || "" : "";
    if (!token) throw new Error("No credential is available to copy.");
    await copyText(token);
    setStatus("Credential copied.");
  }

  // The inventory entry shown beside the button.
  async function copyInventoryEntry(button) {
    const next = button.closest("[data-inventory-next]");
    const block = next ? next.querySelector("[data-inventory-entry]") : null;
    const text = block ? block.textContent || "" : "";
    if (!text) throw new Error("No inventory entry is available to copy.");
    await copyText(text);
    setStatus("Inventory entry copied. Add it with a target, then reload the console.");
  }

  async function createHost() {
    const request = {
      id: valueOf("data-host-id"),
      name: valueOf("data-host-name"),
      address: valueOf("data-host-address"),
      port: Number(valueOf("data-host-port")),
    };
    setStatus("Binding this host identity to a fresh passkey assertion…");
    const begin = await postJSON("/api/hosts/create/begin", request);
    const credential = await assertWith(begin.ceremony.public_key);
    const created = await postJSON("/api/hosts/create/finish", {
      request: begin.request,
      ceremony_token: begin.ceremony.ceremony_token,
      credential,
    });
    const text = `${JSON.stringify(created.bundle, null, 2)}\n`;
    const block = element("data-host-bundle");
    if (block) block.textContent = text;
    offerDownload("data-host-bundle-download", text, "application/json", `${created.bundle.host_id}-vost-bootstrap.json`);
    reveal("data-host-bundle-result");
    setStatus("Host bootstrap bundle created. Save it now; its nonce expires in 30 minutes.");
  }

  // ---- Candidate selection -------------------------------------------------------------

  // What the approval will name is shown in the panel, and its card is marked.
  function selectCandidate(button) {
    const input = element("data-candidate-id");
    const card = button.closest("[data-candidate-card]");
    if (!input || !card) return;
    input.value = button.value;
    for (const other of document.querySelectorAll("[data-candidate-card]")) {
      other.classList.toggle("selected", other === card);
      if (other === card) other.setAttribute("aria-current", "true");
      else other.removeAttribute("aria-current");
    }
    const fill = (hook, attribute) => {
      const field = element(hook);
      if (field) field.textContent = card.getAttribute(attribute) || "";
    };
    fill("data-selected-version", "data-candidate-version");
    fill("data-selected-digest", "data-candidate-digest");
    fill("data-selected-configuration", "data-candidate-configuration");
    fill("data-selected-staged", "data-candidate-staged");
    const predates = element("data-selected-predates");
    if (predates) predates.hidden = !card.hasAttribute("data-candidate-predates");
    const ready = element("data-ready-candidate");
    if (ready) ready.hidden = true;
    reveal("data-selected-candidate");
    const panel = element("data-selected-candidate");
    if (panel) panel.scrollIntoView({ block: "nearest" });
  }

  // ---- Click dispatch ------------------------------------------------------------------

  function actionFor(button) {
    if (button.hasAttribute("data-passkey-login")) return signIn;
    if (button.hasAttribute("data-passkey-enroll")) return enroll;
    if (button.hasAttribute("data-passkey-remove")) return removePasskey;
    if (button.hasAttribute("data-activate")) return () => approveOperation("activate");
    if (button.hasAttribute("data-rollback")) return () => approveOperation("rollback");
    if (button.hasAttribute("data-policy-change")) return changePolicy;
    if (button.hasAttribute("data-machine-create")) return createMachineCredential;
    if (button.hasAttribute("data-machine-revoke")) return revokeMachineCredential;
    if (button.hasAttribute("data-machine-copy")) return copyMachineCredential;
    if (button.hasAttribute("data-host-create")) return createHost;
    if (button.hasAttribute("data-inventory-copy")) return copyInventoryEntry;
    return addPasskey;
  }

  async function run(button, action) {
    button.disabled = true;
    try {
      await action(button);
    } catch (error) {
      setStatus(error && error.message ? error.message : String(error));
    } finally {
      button.disabled = false;
    }
  }

  document.addEventListener("click", (event) => {
    const origin = event.target instanceof Element ? event.target : null;
    const button = origin ? origin.closest(HOOK_SELECTOR) : null;
    if (!button) return;
    event.preventDefault();
    if (button.hasAttribute("data-candidate-select")) {
      selectCandidate(button);
      return;
    }
    run(button, actionFor(button));
  });

  // ---- Live status ---------------------------------------------------------------------

  // The server writes up to nine fractional digits; Date parsing is only defined for three.
  function observedAt(text) {
    return new Date(String(text).replace(/\.(\d+)/, (_, digits) => `.${`${digits}00`.slice(0, 3)}`));
  }

  function startLiveStatus() {
    const container = element("data-live-services");
    if (!container || typeof EventSource === "undefined") return;
    const line = element("data-live-status");
    const stream = new EventSource("/api/events");
    stream.addEventListener("status", (event) => {
      let payload;
      try {
        payload = JSON.parse(event.data);
      } catch {
        return;
      }
      const cards = Array.from(container.querySelectorAll("[data-target]"));
      for (const entry of Array.isArray(payload.services) ? payload.services : []) {
        const card = cards.find((candidate) => candidate.getAttribute("data-target") === entry.target_id);
        if (!card) continue;
        const set = (hook, value) => {
          const field = card.querySelector(`[${hook}]`);
          if (field) field.textContent = value == null ? "" : String(value);
        };
        set("data-live-disposition", entry.disposition);
        set("data-live-active", entry.active_release);
        set("data-live-active-configuration", entry.active_configuration_digest);
        set("data-live-previous", entry.previous_release);
        set("data-live-consistent", entry.consistent === true ? "true" : "false");
      }
      if (line) {
        line.textContent = `Live observation updated at ${observedAt(payload.observed_at).toLocaleTimeString()}`;
      }
    });
    stream.addEventListener("error", () => {
      if (line) line.textContent = "Live observation reconnecting…";
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", startLiveStatus);
  } else {
    startLiveStatus();
  }
})();
