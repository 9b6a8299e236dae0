// serve's status page: the figures of GET /stats and GET /stats/history,
// fetched with the token the page asked for (kept in this tab's session
// storage, sent only in the Authorization header) and refreshed every few
// seconds without reloading.
"use strict";

(() => {
  const TOKEN_KEY = "orvex.serve.token";
  const REFRESH_MS = 5000;
  const $ = (id) => document.getElementById(id);
  const number = new Intl.NumberFormat("en-US");
  let period = "hourly";
  let latest = null;
  let timer = null;
  let traffic = null;
  let saved = null;

  function storedToken() {
    return sessionStorage.getItem(TOKEN_KEY);
  }

  function ask(path) {
    const headers = {};
    const token = storedToken();
    if (token) headers.Authorization = "Bearer " + token;
    return fetch(path, { headers, cache: "no-store" });
  }

  function setFigure(id, raw, text) {
    const element = $(id);
    element.dataset.value = String(raw);
    element.textContent = text;
  }

  function percent(rate) {
    return (rate * 100).toFixed(1) + "%";
  }

  function dollars(value, digits) {
    return value === null ? "–" : "$" + value.toFixed(digits);
  }

  function showState(live, text) {
    $("dot").className = "dot " + (live ? "live" : "down");
    $("updated").textContent = text;
  }

  function askForToken(message) {
    clearTimeout(timer);
    $("figures").hidden = true;
    $("problem").hidden = true;
    $("token").hidden = false;
    $("token-message").hidden = !message;
    $("token-message").textContent = message || "";
    showState(false, "token needed");
    $("token-input").focus();
  }

  function showProblem(text) {
    $("problem").textContent = text;
    $("problem").hidden = false;
    showState(false, "not answering");
  }

  function renderStats(stats, history) {
    setFigure("decisions", stats.decisions, number.format(stats.decisions));
    // What the ledger's `schemas` figure counts: the schema documents it
    // holds, one per id and version (two versions of one schema are two; a
    // schema asked about but never answered is one), not the schemas its
    // decisions belong to, which the top-schemas table lists.
    setFigure("schemas", stats.schemas, number.format(stats.schemas) +
      (stats.schemas === 1 ? " schema version in the ledger" : " schema versions in the ledger"));
    setFigure("hit-rate", stats.hit_rate, percent(stats.hit_rate));
    $("hits-misses").textContent = number.format(stats.hits) + " of " + number.format(stats.hits + stats.misses);
    setFigure("hits", stats.hits, number.format(stats.hits));
    setFigure("misses", stats.misses, number.format(stats.misses));
    setFigure("saved", stats.est_saved_usd, dollars(stats.est_saved_usd, 4));
    $("cost").textContent = "at " + dollars(history.cost_per_hit_usd, 4) + " a hit";
  }

  function renderSchemas(schemas) {
    const rows = $("schema-rows");
    rows.replaceChildren();
    const most = schemas.length ? Math.max(1, schemas[0].hits) : 1;
    for (const schema of schemas.slice(0, 8)) {
      const row = document.createElement("tr");
      row.dataset.schema = schema.schema_id;
      const cells = [
        [schema.schema_id, ""],
        [number.format(schema.hits), "num"],
        [number.format(schema.decisions), "num"],
        [percent(schema.hit_rate), "num"],
        [dollars(schema.saved_usd, 4), "num"],
      ];
      for (const [text, kind] of cells) {
        const cell = document.createElement("td");
        cell.textContent = text;
        if (kind) cell.className = kind;
        row.append(cell);
      }
      const bar = document.createElement("span");
      bar.className = "bar-cell";
      bar.style.width = Math.round((60 * schema.hits) / most) + "px";
      row.firstChild.append(bar);
      rows.append(row);
    }
    $("no-schemas").hidden = schemas.length > 0;
  }

  function renderCalls(history) {
    const known = history.backend !== undefined;
    $("calls").hidden = !known;
    $("no-calls").hidden = known;
    if (!known) return;
    setFigure("backend-calls", history.backend.calls, number.format(history.backend.calls));
    setFigure("backend-errors", history.backend.errors, number.format(history.backend.errors));
    setFigure("backend-time", history.backend.mean_seconds, (history.backend.mean_seconds * 1000).toFixed(1) + " ms");
    setFigure("shared-hits", history.shared.hits, number.format(history.shared.hits));
    setFigure("shared-misses", history.shared.misses, number.format(history.shared.misses));
    setFigure("shared-faults", history.shared.faults, number.format(history.shared.faults));
  }

  function label(start) {
    // "2027-01-02T13:00:00Z" → "13:00" (hours), "2027-01-02" → "Jan 2" (days)
    if (start.length > 10) return start.slice(11, 16);
    const date = new Date(start + "T00:00:00Z");
    return date.toLocaleDateString("en-US", { month: "short", day: "numeric", timeZone: "UTC" });
  }

  function makeCharts() {
    Chart.defaults.font.family = getComputedStyle(document.body).fontFamily;
    Chart.defaults.color = "#6b7487";
    Chart.defaults.animation = false;
    const grid = { color: "#eef1f6" };
    traffic = new Chart($("traffic-chart"), {
      type: "bar",
      data: { labels: [], datasets: [
        { label: "hits", data: [], backgroundColor: "#2f7de1", stack: "all" },
        { label: "misses", data: [], backgroundColor: "#f0a43a", stack: "all" },
      ] },
      options: { maintainAspectRatio: false, interaction: { mode: "index", intersect: false },
        scales: { x: { stacked: true, grid: { display: false }, ticks: { maxTicksLimit: 12, maxRotation: 0 } },
                  y: { stacked: true, beginAtZero: true, grid, ticks: { precision: 0 } } },
        plugins: { legend: { position: "top", align: "end", labels: { boxWidth: 12 } } } },
    });
    saved = new Chart($("saved-chart"), {
      type: "line",
      data: { labels: [], datasets: [
        { label: "dollars saved", data: [], borderColor: "#22a06b", backgroundColor: "rgba(34,160,107,0.15)",
          fill: true, pointRadius: 0, tension: 0.25 },
      ] },
      options: { maintainAspectRatio: false,
        scales: { x: { grid: { display: false }, ticks: { maxTicksLimit: 6, maxRotation: 0 } },
                  y: { beginAtZero: true, grid, ticks: { callback: (v) => "$" + Number(v).toFixed(4) } } },
        plugins: { legend: { position: "top", align: "end", labels: { boxWidth: 12 } } } },
    });
  }

  function renderCharts(history) {
    if (!traffic) makeCharts();
    const series = history[period];
    const labels = series.map((p) => label(p.start));
    traffic.data.labels = labels;
    traffic.data.datasets[0].data = series.map((p) => p.hits);
    traffic.data.datasets[1].data = series.map((p) => p.misses);
    saved.data.labels = labels;
    saved.data.datasets[0].data = series.map((p) => p.saved_usd);
    traffic.update("none");
    saved.update("none");
  }

  function render() {
    const [stats, history] = latest;
    renderStats(stats, history);
    renderCharts(history);
    renderSchemas(history.schemas);
    renderCalls(history);
  }

  async function refresh() {
    clearTimeout(timer);
    let replies;
    try {
      replies = await Promise.all([ask("/stats"), ask("/stats/history")]);
    } catch (error) {
      showProblem("The server did not answer. It may have stopped; the page tries again every few seconds.");
      timer = setTimeout(refresh, REFRESH_MS);
      return;
    }
    if (replies.some((reply) => reply.status === 401)) {
      askForToken(storedToken() ? "That token was not accepted. Check ORVEX_SERVE_TOKEN and try again." : "");
      return;
    }
    const failed = replies.find((reply) => !reply.ok);
    if (failed) {
      showProblem(failed.status === 404
        ? "This server does not show its history: start it with ORVEX_SERVE_UI=1."
        : "The server answered " + failed.status + ".");
      timer = setTimeout(refresh, REFRESH_MS);
      return;
    }
    latest = await Promise.all(replies.map((reply) => reply.json()));
    $("token").hidden = true;
    $("problem").hidden = true;
    $("figures").hidden = false;
    render();
    showState(true, "updated " + new Date().toLocaleTimeString("en-GB"));
    document.body.dataset.loaded = String(Number(document.body.dataset.loaded || 0) + 1);
    timer = setTimeout(refresh, REFRESH_MS);
  }

  function choose(next) {
    period = next;
    $("view-hourly").classList.toggle("on", next === "hourly");
    $("view-daily").classList.toggle("on", next === "daily");
    if (latest) renderCharts(latest[1]);
  }

  document.addEventListener("DOMContentLoaded", () => {
    $("token-form").addEventListener("submit", (event) => {
      event.preventDefault();
      sessionStorage.setItem(TOKEN_KEY, $("token-input").value.trim());
      $("token-input").value = "";
      refresh();
    });
    $("view-hourly").addEventListener("click", () => choose("hourly"));
    $("view-daily").addEventListener("click", () => choose("daily"));
    refresh();
  });
})();
