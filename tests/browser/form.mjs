// The connection form against plugin answers shaped for its rules: fields
// from the settings schema, what a save sends for each kind of field, the
// events block by webhook mode and receiver, and a connection whose version
// is no longer installed. Saves are answered with a refusal so the form
// stays open with the server's message.
import assert from "node:assert/strict";
import { go, openPage, scenario, status, textOf, waitText } from "./lib.mjs";

const schema = { type: "object", required: ["url"], properties: {
  flag: { type: "boolean", default: true },
  labels: { type: "array" },
  level: { type: "string", enum: ["low", "high"], default: "high" },
  limit: { type: "integer" },
  url: { type: "string", title: "Адрес трекера" },
} };
const plugin = (name, webhook) => ({ name, version: "2.0.0", summary: "", digest: "abc", host_api: 2, schema, webhook,
  credentials: [{ name: "api", kinds: ["bearer", "basic"] }] });
const state = (listen) => ({
  enabled: true, catalog_url: "", webhooks: { listen, host: "" }, isolation: { available: true, reason: "" },
  runtime: { installed: true, path: "/usr/bin/python3" },
  installed: [plugin("tracker", "wake"), plugin("quiet", "none")],
  instances: [
    { id: "I1", slug: "desk", alias: "Desk", plugin: "tracker", version: "2.0.0", status: "running", restarts: 0 },
    { id: "I2", slug: "old", plugin: "tracker", version: "1.0.0", status: "stopped", restarts: 0 },
  ],
  config: [
    { id: "I1", plugin: "tracker", version: "2.0.0", alias: "Desk", slug: "desk", dev_project: "", enabled: null,
      config: { url: "https://t.example", flag: false }, credential_users: { api: "bot@example.com" },
      webhook: true, webhook_url: "http://hooks.example:8766/plugin/I1/s3cret" },
    { id: "I2", plugin: "tracker", version: "1.0.0", alias: "", slug: "old", dev_project: "", enabled: null,
      config: null, credential_users: {}, webhook: false, webhook_url: "" },
  ],
});

async function withPlugins(page, listen) {
  await page.route("**/api/plugins", (route) => route.fulfill({ json: state(listen) }));
  await page.route("**/api/catalog", (route) => route.fulfill({ json: { available: false } }));
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll("#instances .instance").length === 2);
}

// Saves once and returns the body the page sent.
async function save(page) {
  let body = null;
  await page.route("**/api/instances/save", (route) => {
    body = route.request().postDataJSON();
    return route.fulfill({ status: 409, json: { ok: false, error: "refused for the test" } });
  });
  await page.click('button[data-act="save-instance"]');
  await waitText(page, "#form-status", "refused for the test");
  assert.equal((await status(page, "#form-status")).tone, "err");
  await page.unroute("**/api/instances/save");
  return body;
}

await scenario([
  ["a new connection's fields follow the schema", async (_, page) => {
    await openPage(page);
    await withPlugins(page, "0.0.0.0:8766");
    await go(page, "plugins");
    await page.click('#installed button[data-act="new-instance"][data-plugin="tracker"]');
    await waitText(page, "#instance-form h2", "Новое подключение — tracker 2.0.0");
    const fields = await page.$$eval("#instance-form [data-key]", (els) => els.map((el) =>
      [el.dataset.key, el.type, el.type === "checkbox" ? el.checked : el.value, el.labels[0].textContent.trim()]));
    assert.deepEqual(fields, [
      ["flag", "checkbox", true, "flag"],
      ["labels", "text", "", "labels"],
      ["level", "select-one", "high", "level"],
      ["limit", "number", "", "limit"],
      ["url", "text", "", "Адрес трекера *"],
    ]);
    assert.equal(await textOf(page, 'label[for="f-user-0"]'), "Учётная запись для «api»");
    assert.equal(await textOf(page, 'label[for="f-cred-0"]'), "api (bearer/basic)");
    assert.equal(await page.getAttribute("#f-cred-0", "placeholder"), null);
    assert.match(await textOf(page, "#instance-form"), /Ссылка появится после сохранения\./);
  }],

  ["a save sends typed values and leaves empty ones out", async (_, page) => {
    await page.fill('[data-key="labels"]', " bug, ,feature ,");
    await page.fill('[data-key="limit"]', "7");
    await page.uncheck('[data-key="flag"]');
    await page.fill("#f-cred-0", "tok");
    await page.fill("#f-user-0", "me@example.com");
    const body = await save(page);
    assert.deepEqual(body, {
      id: "", plugin: "tracker", version: "2.0.0", alias: "", dev_project: "", webhook: false,
      config: { flag: false, labels: ["bug", "feature"], level: "high", limit: 7 },
      credentials: { api: "tok" }, credential_users: { api: "me@example.com" }, fingerprint: body.fingerprint,
    });
  }],

  ["editing shows the stored values and the issued webhook link", async (_, page) => {
    await page.click('#instances .instance[data-id="I1"] button[data-act="edit"]');
    await waitText(page, "#instance-form h2", "Настройка подключения — tracker 2.0.0");
    assert.equal(await page.inputValue('[data-key="url"]'), "https://t.example");
    assert.equal(await page.isChecked('[data-key="flag"]'), false, "the stored value wins over the default");
    assert.equal(await page.inputValue("#f-user-0"), "bot@example.com");
    assert.equal(await page.inputValue("#f-cred-0"), "", "a stored secret is never shown");
    assert.equal(await page.isChecked("#f-webhook"), true);
    assert.equal(await textOf(page, "#f-hook-url"), "http://hooks.example:8766/plugin/I1/s3cret");
    assert.equal(await page.$("#instance-form input[value*=s3cret]"), null, "the link is not an input");
    await page.click('button[data-act="copy"]');
    await waitText(page, "#copy-status", "скопировано ✓");
    const body = await save(page);
    assert.deepEqual([body.id, body.credentials, body.credential_users, body.webhook, body.config],
      ["I1", {}, { api: "bot@example.com" }, true, { flag: false, level: "high", url: "https://t.example" }]);
  }],

  ["without a receiver the events block points to the connection section", async (_, page) => {
    await page.unroute("**/api/plugins");
    await withPlugins(page, "");
    await page.click('#instances .instance[data-id="I1"] button[data-act="edit"]');
    await waitText(page, "#instance-form", "Приёмник событий выключен");
    assert.equal(await page.getAttribute('#instance-form a[href="#/link"]', "href"), "#/link");
    assert.equal(await page.$("#f-hook-url"), null);
  }],

  ["a plugin without webhooks gets no events block and sends no webhook key", async (_, page) => {
    await page.click('#installed button[data-act="new-instance"][data-plugin="quiet"]');
    await waitText(page, "#instance-form h2", "Новое подключение — quiet 2.0.0");
    assert.doesNotMatch(await textOf(page, "#instance-form"), /События/);
    await page.fill('[data-key="url"]', "https://q.example");
    assert.equal("webhook" in (await save(page)), false);
  }],

  ["a connection whose version is gone cannot be edited", async (_, page) => {
    await page.click('#instances .instance[data-id="I2"] button[data-act="edit"]');
    await waitText(page, "#form-slot", "Интеграция не установлена.");
    assert.equal(await page.getAttribute("#form-slot p", "class"), "err-text");
    await page.click('button[data-act="cancel-form"]');
    assert.equal(await textOf(page, "#form-slot"), "");
  }],
]);
