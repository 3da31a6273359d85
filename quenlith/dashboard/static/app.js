// The dashboard page. Every text that comes from the store is put in place
// with textContent, never parsed as HTML: a memory may hold anything.
"use strict";

const TIERS = ["hot", "warm", "cold", "forgotten"];
const KINDS = ["user_action", "observation", "decision", "error", "correction"];
const POLICIES = ["balanced", "coding", "knowledge", "assistant"];
const token = document.querySelector("meta[name='quenlith-token']").content;
const state = { policy: null, served: null, offset: 0, limit: 50, hasMore: false, detail: null };

function $(id) { return document.getElementById(id); }

function option(select, value, label) {
  const item = document.createElement("option");
  item.value = value;
  item.textContent = label;
  select.appendChild(item);
}

async function getJSON(path) {
  const response = await fetch(path, { headers: { "Accept": "application/json" } });
  const body = await response.json();
  if (!response.ok) throw new Error(body.error || response.statusText);
  return body;
}

async function post(path, body) {
  const headers = { "X-Quenlith-Token": token };
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const response = await fetch(path, { method: "POST", headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const answer = await response.json();
  if (!response.ok) throw new Error(answer.error || response.statusText);
  return answer;
}

function policyParam() {
  return "policy=" + encodeURIComponent(state.policy);
}

function salience(value) {
  if (value === null) return "inf";
  if (value !== 0 && (value < 0.001 || value >= 1e6)) return value.toExponential(1);
  return value.toFixed(3);
}

function count(number, word) {
  return number.toLocaleString("en") + " " + (number === 1 ? word : word + "s");
}

function when(text) {
  return text.replace("T", " ").slice(0, 16);
}

// --- Counts and charts -------------------------------------------------------

async function loadOverview() {
  const stamp = Date.now();
  $("timeline-chart").src = "/chart/timeline.svg?t=" + stamp;
  $("histogram-chart").src = "/chart/histogram.svg?" + policyParam() + "&t=" + stamp;
  const stats = await getJSON("/api/stats");
  $("database").textContent = stats.database;
  $("count-events").textContent = stats.total_events.toLocaleString("en");
  let tiers = stats.tiers;
  const whatIf = state.policy !== state.served;
  if (whatIf) tiers = (await getJSON("/api/histogram?" + policyParam())).tiers;
  for (const tier of TIERS) $("count-" + tier).textContent = tiers[tier].toLocaleString("en");
  $("what-if").hidden = !whatIf;
  document.body.classList.toggle("what-if", whatIf);
}

// --- The listing ---------------------------------------------------------------

function listQuery() {
  const params = new URLSearchParams();
  const text = $("search").value.trim();
  if (text) params.set("text", text);
  for (const name of ["tier", "kind", "source"]) {
    const value = $(name).value.trim();
    if (value) params.set(name, value);
  }
  if ($("include-overridden").checked) params.set("include_overridden", "1");
  params.set("offset", String(state.offset));
  params.set("limit", String(state.limit));
  params.set("policy", state.policy);
  return params.toString();
}

function cell(row, text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

async function loadMemories() {
  const status = $("list-status");
  const rows = $("rows");
  let answer;
  try {
    answer = await getJSON("/api/memories?" + listQuery());
  } catch (error) {
    status.textContent = error.message;
    rows.replaceChildren();
    return;
  }
  const fresh = [];
  for (const item of answer.items) {
    const row = document.createElement("tr");
    row.dataset.id = item.id;
    row.tabIndex = 0;
    const tier = item.what_if ? item.what_if.tier : item.tier;
    cell(row, item.tier + (item.is_overridden ? "*" : "") + (item.what_if ? " \u2192 " + tier : ""), "tier tier-" + tier);
    cell(row, salience(item.salience) + (item.what_if ? " \u2192 " + salience(item.what_if.salience) : ""), "number");
    cell(row, String(item.occurrence_count), "number");
    cell(row, when(item.timestamp));
    cell(row, item.source);
    cell(row, item.kind);
    cell(row, item.content, "content");
    row.addEventListener("click", () => showDetail(item.id));
    row.addEventListener("keydown", (event) => { if (event.key === "Enter") showDetail(item.id); });
    fresh.push(row);
  }
  rows.replaceChildren(...fresh);
  state.hasMore = answer.has_more;
  const first = answer.items.length ? state.offset + 1 : 0;
  $("page").textContent = first + "\u2013" + (state.offset + answer.items.length);
  $("previous").disabled = state.offset === 0;
  $("next").disabled = !state.hasMore;
  const searched = answer.search_depth === null ? "" : " (among the best " + answer.search_depth + " matches)";
  status.textContent = answer.items.length ? answer.items.length + " shown" + searched + "; * overridden by a later event" : "no memories match";
}

// --- One memory --------------------------------------------------------------------

function field(list, name, value) {
  const dt = document.createElement("dt");
  dt.textContent = name;
  const dd = document.createElement("dd");
  dd.textContent = value;
  list.append(dt, dd);
}

function linkList(title, links) {
  const box = document.createElement("div");
  const heading = document.createElement("h3");
  heading.textContent = title;
  box.appendChild(heading);
  for (const link of links) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "link";
    button.textContent = (link.source ? "[" + link.source + "] " : "") + (link.content ?? link.id);
    button.addEventListener("click", () => showDetail(link.id));
    box.appendChild(button);
  }
  return box;
}

async function showDetail(id) {
  let memory;
  try {
    memory = await getJSON("/api/memories/" + encodeURIComponent(id) + "?" + policyParam());
  } catch (error) {
    $("list-status").textContent = error.message;
    return;
  }
  if (state.detail !== id) $("detail-status").textContent = "";
  state.detail = id;
  $("detail-content").textContent = memory.content;
  const fields = $("detail-fields");
  fields.replaceChildren();
  field(fields, "id", memory.id);
  field(fields, "source", memory.source);
  field(fields, "kind", memory.kind);
  field(fields, "importance", memory.importance);
  field(fields, "tier", memory.tier + (memory.what_if ? " (under " + state.policy + ": " + memory.what_if.tier + ")" : ""));
  field(fields, "salience", salience(memory.salience));
  field(fields, "occurrence", memory.occurrence_count + " (this content from this source: " + count(memory.copies, "event") + ")");
  field(fields, "recorded", memory.timestamp);
  const links = $("detail-links");
  links.replaceChildren();
  if (memory.overrides.length) links.appendChild(linkList("Corrects", memory.overrides));
  if (memory.overridden_by.length) links.appendChild(linkList("Overridden by", memory.overridden_by));
  const crossings = $("crossings");
  crossings.replaceChildren();
  const chart = $("decay-chart");
  if (memory.decay) {
    chart.hidden = false;
    chart.src = memory.decay.chart + "&t=" + Date.now();
    for (const crossing of memory.decay.crossings) {
      const item = document.createElement("li");
      item.className = "tier-" + crossing.tier;
      const at = crossing.at === null ? "never (beyond the calendar)" : when(crossing.at) + " UTC";
      item.textContent = "into " + crossing.tier + " (under " + crossing.threshold + "): " + at;
      crossings.appendChild(item);
    }
    const note = document.createElement("li");
    note.className = "note";
    note.textContent = "if nothing repeats it; the move happens at the first sweep after each date";
    crossings.appendChild(note);
  } else {
    chart.hidden = true;
  }
  $("detail").hidden = false;
}

// --- Writes -------------------------------------------------------------------------

async function write(action, done) {
  const status = $("write-status");
  try {
    const answer = await action();
    status.textContent = done(answer);
  } catch (error) {
    status.textContent = error.message;
  }
  await refresh();
}

function setUpWrites() {
  if (!token) return;
  $("writes").hidden = false;
  for (const kind of KINDS) option($("note-kind"), kind, kind);
  $("note-kind").value = "observation";
  $("sweep").addEventListener("click", () => write(() => post("/api/sweep"),
    (r) => "rescored " + r.total_processed + ": " + r.promoted + " promoted, " + r.demoted + " demoted, " + r.forgotten + " forgotten"));
  $("note-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const content = $("note-content").value;
    write(() => post("/api/notes", { content, kind: $("note-kind").value }), (r) => "recorded " + r.id);
    $("note-content").value = "";
  });
  $("detail-writes").hidden = false;
  $("delete").addEventListener("click", () => forget("delete"));
  $("redact").addEventListener("click", () => forget("redact"));
}

// Delete or redact the memory shown, once the user has said yes in the page.
async function forget(action) {
  const id = state.detail;
  if (id === null) return;
  const question = action === "delete"
    ? "Delete this memory and everything stored for it? This cannot be undone."
    : "Replace this memory's text with [redacted]? The old text cannot be recovered.";
  if (!window.confirm(question)) return;
  const status = $("detail-status");
  try {
    await post("/api/memories/" + encodeURIComponent(id) + "/" + action);
    status.textContent = action === "delete" ? "deleted" : "redacted";
    if (action === "delete") {
      $("detail").hidden = true;
      state.detail = null;
      $("write-status").textContent = "deleted " + id;
    }
  } catch (error) {
    status.textContent = error.message;
  }
  await refresh();
}

// --- Start ---------------------------------------------------------------------------

async function refresh() {
  await Promise.all([loadOverview(), loadMemories()]);
  if (state.detail !== null && !$("detail").hidden) await showDetail(state.detail);
}

async function start() {
  const stats = await getJSON("/api/stats");
  state.served = stats.policy.name;
  state.policy = stats.policy.name;
  for (const name of POLICIES) option($("policy"), name, name === state.served ? name + " (served)" : name);
  $("policy").value = state.served;
  for (const tier of TIERS) option($("tier"), tier, tier);
  for (const kind of KINDS) option($("kind"), kind, kind);
  getJSON("/api/sources").then((answer) => {
    for (const source of answer.sources) option($("sources"), source, source);
  });
  $("policy").addEventListener("change", () => { state.policy = $("policy").value; refresh(); });
  $("filters").addEventListener("submit", (event) => { event.preventDefault(); state.offset = 0; loadMemories(); });
  for (const id of ["tier", "kind", "include-overridden"]) {
    $(id).addEventListener("change", () => { state.offset = 0; loadMemories(); });
  }
  $("previous").addEventListener("click", () => { state.offset = Math.max(0, state.offset - state.limit); loadMemories(); });
  $("next").addEventListener("click", () => { if (state.hasMore) { state.offset += state.limit; loadMemories(); } });
  $("close-detail").addEventListener("click", () => { $("detail").hidden = true; state.detail = null; });
  setUpWrites();
  await refresh();
  document.body.dataset.ready = "true";
}

start().catch((error) => { $("list-status").textContent = "could not load: " + error.message; });
