// The catalogue's page: the market from GET /api/v1/listings for anyone, and,
// once a key is entered (kept in this tab's session storage, sent only in
// the Authorization header), the account's wallet, usage, earnings, money
// by day and when each of its keys was made. It calls GET routes only: nothing here moves money.
"use strict";

(() => {
  const KEY = "orvex.hub.key";
  const DAYS = 30;
  const $ = (id) => document.getElementById(id);
  const number = new Intl.NumberFormat("en-US");
  let listings = [];
  let sort = { by: "recalls", down: true };
  let chart = null;

  // Micros as dollars with six digits after the point, in whole numbers
  // (no rounding on the way).
  function dollars(micros) {
    const sign = micros < 0 ? "-" : "";
    const whole = Math.abs(micros);
    return sign + "$" + Math.floor(whole / 1e6) + "." + String(whole % 1e6).padStart(6, "0");
  }

  function cell(text, kind) {
    const td = document.createElement("td");
    td.textContent = text;
    if (kind) td.className = kind;
    return td;
  }

  function setFigure(id, raw, text) {
    $(id).dataset.value = String(raw);
    $(id).textContent = text;
  }

  function renderMarket() {
    const chosen = $("schema-filter").value;
    const shown = listings.filter((l) => !chosen || l.schema_id === chosen);
    shown.sort((a, b) => {
      const x = a[sort.by], y = b[sort.by];
      const order = typeof x === "number" ? x - y : String(x).localeCompare(String(y));
      return (sort.down ? -order : order) || a.id.localeCompare(b.id);
    });
    const rows = $("market-rows");
    rows.replaceChildren();
    for (const listing of shown) {
      const row = document.createElement("tr");
      row.dataset.listing = listing.id;
      row.append(cell(listing.schema_id), cell(listing.model), cell(dollars(listing.price_micros), "num"),
                 cell(listing.publisher), cell(number.format(listing.recalls), "num"), cell(listing.id, "id"));
      rows.append(row);
    }
    for (const th of document.querySelectorAll("#market-table th[data-sort]")) {
      th.classList.toggle("sorted", th.dataset.sort === sort.by);
      th.classList.toggle("up", th.dataset.sort === sort.by && !sort.down);
    }
    $("market-count").textContent = shown.length + " of " + listings.length + (listings.length === 1 ? " listing" : " listings");
    $("market-empty").hidden = listings.length > 0;
  }

  async function loadMarket() {
    try {
      const reply = await fetch("/api/v1/listings", { cache: "no-store" });
      if (!reply.ok) throw new Error("the catalogue answered " + reply.status);
      listings = (await reply.json()).listings;
    } catch (error) {
      $("market-problem").textContent = "The market could not be read: " + error.message + ".";
      $("market-problem").hidden = false;
      return;
    }
    const filter = $("schema-filter");
    const chosen = filter.value;
    filter.replaceChildren(new Option("all schemas", ""));
    for (const id of [...new Set(listings.map((l) => l.schema_id))].sort()) filter.append(new Option(id, id));
    filter.value = chosen;
    renderMarket();
  }

  function lastDays(days) {
    const byDay = new Map(days.map((d) => [d.day, d]));
    const out = [];
    const today = new Date();
    for (let back = DAYS - 1; back >= 0; --back) {
      const at = new Date(Date.UTC(today.getUTCFullYear(), today.getUTCMonth(), today.getUTCDate() - back));
      const day = at.toISOString().slice(0, 10);
      out.push(byDay.get(day) || { day, charged_micros: 0, earned_micros: 0 });
    }
    return out;
  }

  function renderChart(days) {
    const series = lastDays(days);
    const labels = series.map((d) => new Date(d.day + "T00:00:00Z")
      .toLocaleDateString("en-US", { month: "short", day: "numeric", timeZone: "UTC" }));
    if (!chart) {
      Chart.defaults.font.family = getComputedStyle(document.body).fontFamily;
      Chart.defaults.color = "#6b7487";
      Chart.defaults.animation = false;
      chart = new Chart($("money-chart"), {
        type: "bar",
        data: { labels: [], datasets: [
          { label: "charged", data: [], backgroundColor: "#f0a43a" },
          { label: "earned", data: [], backgroundColor: "#22a06b" },
        ] },
        options: { maintainAspectRatio: false,
          scales: { x: { grid: { display: false }, ticks: { maxTicksLimit: 10, maxRotation: 0 } },
                    y: { beginAtZero: true, grid: { color: "#eef1f6" },
                         ticks: { callback: (v) => "$" + (Number(v) / 1e6).toFixed(4) } } },
          plugins: { legend: { position: "top", align: "end", labels: { boxWidth: 12 } },
                     tooltip: { callbacks: { label: (c) => c.dataset.label + " " + dollars(c.raw) } } } },
      });
    }
    chart.data.labels = labels;
    chart.data.datasets[0].data = series.map((d) => d.charged_micros);
    chart.data.datasets[1].data = series.map((d) => d.earned_micros);
    chart.update("none");
  }

  // "2027-01-02T13:04:05Z" as "2027-01-02 13:04:05 UTC".
  function moment(utc) {
    return utc.replace("T", " ").replace("Z", " UTC");
  }

  // Each key by its label (the first digits of its digest) and when it was
  // made; the key itself is never sent back, so it cannot be shown.
  function renderKeys(keys) {
    const rows = $("key-rows");
    rows.replaceChildren();
    for (const key of keys) {
      const row = document.createElement("tr");
      row.dataset.label = key.label;
      row.dataset.createdAt = key.created_at === null ? "" : key.created_at;
      row.append(cell(key.label, "id"),
                 cell(key.created_at === null ? "made before key times were kept" : moment(key.created_at),
                      key.created_at === null ? "dim" : ""));
      rows.append(row);
    }
  }

  function renderAccount(wallet, usage, earnings, activity) {
    setFigure("balance", wallet.balance_micros, dollars(wallet.balance_micros));
    $("account-id").textContent = "account " + wallet.account;
    setFigure("recalls", usage.recalls, number.format(usage.recalls));
    $("hits-misses").textContent = number.format(usage.hits) + " hits · " + number.format(usage.misses) + " misses";
    setFigure("charged", usage.charged_micros, dollars(usage.charged_micros));
    setFigure("earned", earnings.earned_micros, dollars(earnings.earned_micros));
    $("sold").textContent = number.format(earnings.recalls_sold) + " recalls sold";
    $("keys").textContent = activity.keys + (activity.keys === 1 ? " key" : " keys") +
      " · the account was made " + moment(activity.created_at);
    $("keys").dataset.createdAt = activity.created_at;
    renderKeys(activity.api_keys);
    const rows = $("listing-rows");
    rows.replaceChildren();
    for (const listing of earnings.listings) {
      const row = document.createElement("tr");
      row.dataset.listing = listing.id;
      row.append(cell(listing.schema_id), cell(listing.model), cell(number.format(listing.recalls), "num"),
                 cell(dollars(listing.earned_micros), "num"), cell(listing.id, "id"));
      rows.append(row);
    }
    $("no-listings").hidden = earnings.listings.length > 0;
    renderChart(activity.days);
  }

  function showEntry(message) {
    $("account").hidden = true;
    $("account-entry").hidden = false;
    $("key-message").hidden = !message;
    $("key-message").textContent = message || "";
    $("who").textContent = "browsing the market";
  }

  async function loadAccount() {
    const key = sessionStorage.getItem(KEY);
    if (!key) return showEntry("");
    const headers = { Authorization: "Bearer " + key };
    let replies;
    try {
      replies = await Promise.all(["/api/v1/wallet", "/api/v1/usage", "/api/v1/earnings", "/api/v1/account/activity"]
        .map((path) => fetch(path, { headers, cache: "no-store" })));
    } catch (error) {
      return showEntry("The catalogue did not answer. Try again in a moment.");
    }
    if (replies.some((reply) => reply.status === 401)) {
      sessionStorage.removeItem(KEY);
      return showEntry("That key was not accepted. Check ORVEX_API_KEY and try again.");
    }
    const failed = replies.find((reply) => !reply.ok);
    if (failed) return showEntry("The catalogue answered " + failed.status + ". Try again in a moment.");
    const [wallet, usage, earnings, activity] = await Promise.all(replies.map((reply) => reply.json()));
    $("account-entry").hidden = true;
    $("account").hidden = false;
    $("who").textContent = "signed in as " + wallet.account;
    renderAccount(wallet, usage, earnings, activity);
    document.body.dataset.account = wallet.account;
  }

  document.addEventListener("DOMContentLoaded", async () => {
    $("schema-filter").addEventListener("change", renderMarket);
    for (const th of document.querySelectorAll("#market-table th[data-sort]")) {
      th.addEventListener("click", () => {
        sort = { by: th.dataset.sort, down: sort.by === th.dataset.sort ? !sort.down : th.dataset.sort === "recalls" };
        renderMarket();
      });
    }
    $("key-form").addEventListener("submit", (event) => {
      event.preventDefault();
      sessionStorage.setItem(KEY, $("key-input").value.trim());
      $("key-input").value = "";
      loadAccount();
    });
    $("forget-key").addEventListener("click", () => {
      sessionStorage.removeItem(KEY);
      showEntry("");
    });
    await Promise.all([loadMarket(), loadAccount()]);
    document.body.dataset.loaded = "1";
  });
})();
