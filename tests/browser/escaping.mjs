// Markup in every text the page shows from an answer: repository names from
// the git host, and everything a plugin or the catalogue supplies (tool names,
// errors, check details, log lines, settings, credential names). The
// answers are the real server's where a real write is involved and
// substituted in the browser elsewhere; each payload would set a flag if it
// ran, and must instead be shown as the literal text.
import assert from "node:assert/strict";
import fs from "node:fs";
import { env, go, loaded, openPage, scenario, status, textOf, waitText } from "./lib.mjs";

const P = `<img src=x onerror="window.__ran=1">'"><svg onload=window.__ran=2>&amp;`;

const installed = {
  name: P, version: "1.0.0", summary: P, publisher: P, digest: P, host_api: 2, webhook: "deliver",
  schema: { type: "object", required: [P], properties: {
    [P]: { type: "string", title: P, default: P },
    list: { type: "array" },
    pick: { type: "string", enum: ["a", P] },
  } },
  credentials: [{ name: P, kinds: ["bearer", "basic"] }],
};
const plugins = {
  enabled: true, catalog_url: P, webhooks: { listen: P, host: "" },
  isolation: { available: false, reason: P }, runtime: { installed: true, path: P },
  installed: [installed],
  instances: [{ id: P, slug: P, alias: P, plugin: P, version: "1.0.0", dev_project: P, status: P, last_error: P,
    restarts: 0, egress: [P], tools: [P, "plain"], read_only_tools: [P], vision_tools: [P], latest: P }],
  config: [{ id: P, plugin: P, version: "1.0.0", alias: P, slug: P, dev_project: P, enabled: null,
    config: { list: [P, "b"], pick: P }, credential_users: { [P]: P }, webhook: true, webhook_url: P }],
};
const catalog = { available: true, live: false, error: P, index: { plugins: [{ name: P, summary: P, publisher: P,
  category: P, versions: [{ version: P, status: P, credentials: [P], egress_from: [P], web: true, webhook: P,
    tools: [{ name: P, read_only: true, vision: true, summary: P }] }] }] } };

// Nothing ran, nothing of the payload became an element or a handler.
async function assertInert(page) {
  const found = await page.evaluate(() => ({
    ran: window.__ran ?? null,
    elements: document.querySelectorAll("img, main svg, script:not(:first-of-type)").length,
    handlers: [...document.querySelectorAll("*")].flatMap((el) =>
      [...el.attributes].filter((a) => a.name.startsWith("on")).map((a) => `${el.tagName} ${a.name}`)),
  }));
  assert.deepEqual(found, { ran: null, elements: 0, handlers: [] });
}

const count = (text) => text.split(P).length - 1;

await scenario([
  ["repository names with markup are listed and saved as text", async (_, page) => {
    await openPage(page);
    await go(page, "link");
    await page.fill("#sd", env("STATE_DIR"));
    await page.click('#panel-link button[data-act="save-link"]');
    await waitText(page, "#link-status", "сохранено ✓");
    await page.route("**/api/validate", (route) => route.fulfill({ json: { ok: true, repos: [{ repo: P, private: true }] } }));
    await go(page, "repos");
    await page.fill("#base", "https://git.example.local");
    await page.fill("#token", "t");
    await page.click('button[data-act="validate"]');
    await waitText(page, "#val-status", "доступ есть ✓");
    assert.equal(await textOf(page, "#repo-list label span"), P);
    assert.equal(await page.getAttribute("#repo-list input", "value"), P);
    await page.check("#repo-list input");
    await page.click('button[data-act="add-provider"]');
    await waitText(page, "#providers", "— 1 репо");
    assert.ok(fs.readFileSync(env("CONFIG"), "utf8").includes("svg onload"), "the name was saved as given");
    await assertInert(page);
  }],

  ["every plugin and catalogue text is shown as text", async (_, page) => {
    await page.route("**/api/state", async (route) => {
      const real = await (await route.fetch()).json();
      Object.assign(real, { core_latest: P, version: P, ignored: [{ name: P, note: P }] });
      real.providers.push({ kind: P, base_url: P, repos: [P] });
      await route.fulfill({ json: real });
    });
    await page.route("**/api/plugins", (route) => route.fulfill({ json: plugins }));
    await page.route("**/api/catalog", (route) => route.fulfill({ json: catalog }));
    await page.route("**/api/instances/check", (route) => route.fulfill({ json: { ok: true, result: { detail: P } } }));
    await page.route("**/api/instances/log?*", (route) => route.fulfill({ json: { lines: [{ at: "", text: P }, { at: "", text: P }] } }));
    await page.route("**/api/plugins/install", (route) => route.fulfill({ json: { ok: true, name: P, version: P, digest: P } }));
    await page.reload();
    await loaded(page);

    const banners = await textOf(page, "#banners");
    assert.equal(count(banners), 4, banners); // core version, running version, ignored name and note
    await go(page, "repos");
    assert.equal(count(await textOf(page, "#providers")), 2);

    await go(page, "market");
    await waitText(page, "#catalog", "При установке");
    assert.equal(count(await textOf(page, "#cat-status")), 1);
    assert.equal((await status(page, "#cat-status")).tone, "err", "a catalogue that is not live says so");
    assert.equal(count(await textOf(page, "#cat-source")), 1);
    assert.equal(await page.getAttribute("#catalog .chip", "title"),
      P + " Отвечает картинкой: отдаётся только модели, которая видит изображения.");
    // name, version, status, summary, publisher, category, tool, egress field, credential, webhook
    assert.equal(count(await textOf(page, "#catalog")), 10);
    await page.click('#catalog button[data-act="install"]');
    await waitText(page, "#cat-status", "Установлен");
    assert.equal(count(await textOf(page, "#cat-status")), 3);

    await go(page, "plugins");
    assert.equal(count(await textOf(page, "#iso-banners")), 2);
    const card = await textOf(page, "#instances");
    // alias, status, plugin, latest, id, slug, project, egress, last error, tool, update button
    assert.equal(count(card), 11, card);
    await page.click('#instances button[data-act="check"]');
    await waitText(page, "#instances .check-line", P);
    await page.click('#instances button[data-act="log"]');
    await waitText(page, "#instances .log", P);
    assert.equal(await textOf(page, "#instances .log"), P + " " + P);

    await page.click('#instances button[data-act="edit"]');
    await waitText(page, "#instance-form", "Настройка подключения");
    const form = await page.evaluate(() => ({
      values: [...document.querySelectorAll("#instance-form input, #instance-form select")].map((el) => el.value),
      url: document.getElementById("f-hook-url").textContent,
    }));
    assert.equal(form.url, P);
    assert.deepEqual(form.values, [P, P, P, `${P}, b`, P, P, "", "on"]);
    await assertInert(page);
  }],
]);
