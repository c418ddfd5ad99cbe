// The page's script: draws the slots and the bytes from the simulator's updates and sends a
// slot's new text. Everything shown goes in as text (textContent), never as markup.
"use strict";

const rows = new Map();   // slot name -> {value, input}
let cells = [];           // one span per byte of the grid
let lastBytes = "";

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Restarts a CSS animation: the class comes off, the layout is asked for, the class goes on.
function flash(node, className) {
  node.classList.remove(className);
  void node.offsetWidth;
  node.classList.add(className);
}

function showError(text) {
  const box = document.getElementById("error");
  box.textContent = text;
  box.hidden = text === "";
}

async function write(name, text) {
  let reply;
  try {
    reply = await fetch("/slots/" + encodeURIComponent(name), {
      method: "POST",
      headers: { "Content-Type": "text/plain; charset=utf-8" },
      body: text,
    });
  } catch (e) {
    showError("The simulator cannot be reached.");
    return;
  }
  if (reply.ok) {
    showError("");
    return;
  }
  let message = "The write failed (HTTP " + reply.status + ").";
  try {
    const body = await reply.json();
    if (typeof body.error === "string") message = body.error;
  } catch (e) { /* not JSON: keep the status */ }
  showError(message);
}

function buildSlots(slots) {
  const body = document.querySelector("#slots tbody");
  for (const slot of slots) {
    const tr = el("tr");
    tr.id = "slot-" + slot.name;
    tr.append(el("td", "label", slot.label), el("td", "offset", String(slot.offset)));
    const value = el("td", "value");
    value.id = "value-" + slot.name;
    tr.append(value);
    const form = el("form");
    const input = el("input");
    input.type = "text";
    input.id = "input-" + slot.name;
    input.setAttribute("aria-label", "new text for " + slot.name);
    const button = el("button", "", "Write");
    button.type = "submit";
    // Six buttons read "Write"; a screen reader names the slot each one writes.
    button.setAttribute("aria-label", "Write " + slot.name);
    form.append(input, button);
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      write(slot.name, input.value);
    });
    const cell = el("td");
    cell.append(form);
    tr.append(cell);
    body.append(tr);
    rows.set(slot.name, { value });
  }
}

function buildGrid(count, slots) {
  const grid = document.getElementById("grid");
  grid.replaceChildren();
  cells = [];
  grid.append(el("span", "row", ""));
  for (let c = 0; c < 16; c++) grid.append(el("span", "row", "+" + c.toString(16)));
  for (let i = 0; i < count; i++) {
    if (i % 16 === 0) grid.append(el("span", "row", i.toString(16).padStart(4, "0")));
    const cell = el("span", "", "");
    cell.dataset.offset = String(i);
    if (slots.some((s) => i >= s.offset && i < s.offset + s.length)) cell.classList.add("slot");
    grid.append(cell);
    cells.push(cell);
  }
}

function render(state) {
  if (rows.size === 0) buildSlots(state.slots);
  const count = state.bytes.length / 2;
  if (cells.length !== count) {
    buildGrid(count, state.slots);
    lastBytes = "";
  }
  document.getElementById("size").textContent = state.size + " bytes";
  document.getElementById("byte-count").textContent = String(count);
  for (const slot of state.slots) {
    const row = rows.get(slot.name);
    const text = slot.text === null ? "(beyond the memory)" : slot.text;
    if (row.value.textContent !== text) {
      row.value.textContent = text;
      row.value.title = text;
      if (lastBytes !== "") flash(row.value, "fresh");
    }
  }
  for (let i = 0; i < count; i++) {
    const byte = state.bytes.substr(2 * i, 2);
    if (lastBytes !== "" && lastBytes.substr(2 * i, 2) === byte) continue;
    cells[i].textContent = byte;
    if (lastBytes !== "") flash(cells[i], "changed");
  }
  lastBytes = state.bytes;
  document.body.dataset.version = String(state.version);
}

function connect() {
  const status = document.getElementById("status");
  const events = new EventSource("/events");
  events.onopen = () => {
    status.textContent = "live";
    status.className = "status live";
  };
  events.onmessage = (event) => render(JSON.parse(event.data));
  events.onerror = () => {
    status.textContent = "connection lost, retrying\u2026";
    status.className = "status lost";
    // A refusal (too many pages open) ends the stream for good: start a new one.
    if (events.readyState === EventSource.CLOSED) setTimeout(connect, 2000);
  };
}

connect();
