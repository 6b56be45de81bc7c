// The page served by `connector run --admin` beside a paired run, with a
// catalogue kit holding the hosted plugin at 1.0.0 and 1.1.0: install from
// the catalogue, create, check, read the log of, edit, update and delete a
// connection, the second tab's conflict, and pairing again.
import assert from "node:assert/strict";
import {
  assertLabelled, env, go, loaded, openPage, scenario, screenshots, status, textOf, tiles, waitText,
} from "./lib.mjs";

const origin = new URL(env("PAGE_URL")).origin;
const conflict = "config changed on disk since it was read: reload and re-apply your change";

// The card of the only connection, once its pill reads `want`; the page
// shows what the last answer said, so it is reloaded until then.
async function connectionWith(page, want) {
  for (let i = 0; i < 60; i++) {
    const pill = await textOf(page, "#instances .instance .pill");
    if (pill === want) return;
    await page.waitForTimeout(250);
    await page.reload();
    await loaded(page);
  }
  throw new Error(`the connection never became ${want}: ${await textOf(page, "#instances")}`);
}

// Checks the connection until the plugin answers. The run's own reload of
// the file it just wrote can restart the connection, and a check during the
// restart answers that it is not running, in the error colour.
async function checkUntilAnswered(page, detail) {
  const line = "#instances .check-line";
  for (let i = 0; i < 40; i++) {
    await page.click('#instances button[data-act="check"]');
    await page.waitForFunction((sel) => !["", "Проверяем…"].includes(document.querySelector(sel).textContent), line,
      { timeout: 35000 });
    const seen = await status(page, line);
    if (seen.text === detail) return;
    assert.match(seen.text, /^instance \S+ is not running$/);
    assert.equal(seen.tone, "err");
    await page.waitForTimeout(250);
  }
  throw new Error(`the check never answered ${detail}`);
}

await scenario([
  ["the overview of a paired run shows every section", async (_, page) => {
    await openPage(page);
    await page.waitForFunction(() => !document.querySelector('nav a[data-nav="plugins"]').hidden);
    const t = await tiles(page);
    assert.equal(t["Платформа"][0], "Привязан");
    assert.match(t["Платформа"][1], /^ws:\/\/127\.0\.0\.1:\d+/);
    assert.deepEqual(t["Подключения"], ["0", "ни одного не настроено"]);
    assert.equal(await textOf(page, "#badge-link"), "");
    assert.deepEqual(await page.$$eval("#steps a", (as) => as.map((a) => a.getAttribute("href"))), ["#/repos", "#/market"]);
  }],

  ["the catalogue lists the kit's plugin with what it will get", async (_, page) => {
    await go(page, "market");
    await waitText(page, "#cat-status", "Каталог получен.");
    assert.equal((await status(page, "#cat-status")).tone, "ok");
    assert.match(await textOf(page, "#cat-source"), /^Источник: file:\/\//);
    assert.equal(await textOf(page, "#badge-market"), "1");
    assert.equal(await textOf(page, "#catalog h3"), "hosted 1.0.0");
    assert.deepEqual(await page.$$eval("#catalog .chip", (cs) => cs.map((c) => [c.textContent, c.title])),
      [["echo ·только чтение", "Echoes its arguments"], ["write", "Changes something"]]);
    assert.deepEqual(await page.$$eval("#catalog .consent li", (ls) => ls.map((l) => l.textContent.replace(/\s+/g, " "))), [
      "доступ наружу — нет",
      "учётные данные — api (значения остаются в коннекторе)",
      "вебхуки — нет",
      "инструменты для модели — 2, из них только для чтения: 1",
    ]);
    await screenshots(page, "run-market");
  }],

  ["installing from the catalogue", async (_, page) => {
    await page.click('#catalog button[data-act="install"]');
    await waitText(page, "#cat-status", "Установлен hosted 1.0.0 (", 60000);
    assert.equal(await page.getAttribute("#cat-status a", "href"), "#/plugins");
    await waitText(page, "#catalog", "установлен");
    assert.equal(await page.$("#catalog button[data-act=install]"), null);
  }],

  ["a new connection is created from the installed code", async (_, page) => {
    await go(page, "plugins");
    assert.equal(await textOf(page, "#instances"), "Пока нет подключений.");
    await page.click('#installed button[data-act="new-instance"]');
    await waitText(page, "#instance-form h2", "Новое подключение — hosted 1.0.0");
    assert.equal(await page.inputValue('[data-key="greeting"]'), "hello", "the schema's default");
    assert.equal(await page.getAttribute('[data-key="delay_ms"]', "type"), "number");
    assert.equal(await textOf(page, 'label[for="f-cred-0"]'), "api (bearer)");
    await assertLabelled(page);
    await screenshots(page, "run-form");
    await page.fill("#f-alias", "Desk");
    await page.fill('[data-key="greeting"]', "moin");
    await page.fill("#f-cred-0", "secret-1");
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/instances/save"));
    await page.click('button[data-act="save-instance"]');
    const body = (await sent).postDataJSON();
    assert.deepEqual([body.id, body.config, body.credentials, "webhook" in body],
      ["", { greeting: "moin" }, { api: "secret-1" }, false]);
    await page.waitForFunction(() => document.getElementById("instance-form") === null);
    await connectionWith(page, "running");
    assert.equal(await textOf(page, "#instances h3"), "Desk running");
    const chips = Object.fromEntries(await page.$$eval("#instances .chip",
      (cs) => cs.map((c) => [c.textContent, [c.classList.contains("ro"), c.title]])));
    assert.deepEqual([chips["echo"], chips["write"], chips["look ·картинка"]], [[true, ""], [false, ""],
      [true, "Отвечает картинкой: отдаётся только модели, которая видит изображения."]]);
    assert.deepEqual((await tiles(page))["Подключения"], ["1 / 1", "все работают"]);
    assert.equal(await textOf(page, "#badge-plugins"), "1/1");
  }],

  ["checking the connection and reading its log", async (_, page) => {
    await checkUntilAnswered(page, "greeting is moin");
    assert.equal((await status(page, "#instances .check-line")).tone, "ok");
    for (let i = 0; i < 40; i++) {
      await page.click('#instances button[data-act="log"]');
      await page.waitForSelector("#instances .log");
      if ((await textOf(page, "#instances .log")).includes("checking the connection")) break;
      await page.waitForTimeout(250);
    }
    assert.match(await textOf(page, "#instances .log"), /checking the connection/);
    await screenshots(page, "run-plugins");
  }],

  ["editing keeps the stored secret and renames the connection", async (_, page) => {
    await page.click('#instances button[data-act="edit"]');
    await waitText(page, "#instance-form h2", "Настройка подключения — hosted 1.0.0");
    assert.equal(await page.inputValue("#f-alias"), "Desk");
    assert.equal(await page.inputValue('[data-key="greeting"]'), "moin");
    assert.equal(await page.getAttribute("#f-cred-0", "placeholder"), "оставьте пустым, чтобы не менять");
    assert.equal(await page.inputValue("#f-cred-0"), "");
    await page.fill("#f-alias", "Desk Two");
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/instances/save"));
    await page.click('button[data-act="save-instance"]');
    const body = (await sent).postDataJSON();
    assert.notEqual(body.id, "");
    assert.deepEqual(body.credentials, {}, "an empty secret field keeps the stored one");
    await waitText(page, "#instances h3", "Desk Two");
    await checkUntilAnswered(page, "greeting is moin");
  }],

  ["a second tab saving a connection after the first gets the conflict message", async (context, page) => {
    const second = await context.newPage();
    await second.goto(origin + "/#/plugins");
    await loaded(second);
    await page.click('#instances button[data-act="edit"]');
    await page.fill('[data-key="greeting"]', "moi");
    await page.click('button[data-act="save-instance"]');
    await page.waitForFunction(() => document.getElementById("instance-form") === null);
    await second.click('#instances button[data-act="edit"]');
    await second.fill("#f-alias", "Stale");
    await second.click('button[data-act="save-instance"]');
    await waitText(second, "#form-status", conflict);
    assert.equal((await status(second, "#form-status")).tone, "err");
    await second.close();
    await page.reload();
    await loaded(page);
    await waitText(page, "#instances h3", "Desk Two");
  }],

  ["updating to the newer catalogue version", async (_, page) => {
    const button = '#instances button[data-act="upgrade"]';
    for (let i = 0; i < 40 && !(await page.$(button)); i++) {
      await page.waitForTimeout(250);
      await page.reload();
      await loaded(page);
    }
    assert.equal(await textOf(page, button), "Обновить до 1.1.0");
    assert.match(await textOf(page, "#instances .instance .muted"), /^hosted 1\.0\.0 есть 1\.1\.0 · идентификатор/);
    await page.click(button);
    await waitText(page, "#instances .instance .muted", "hosted 1.1.0 ·", 60000);
    assert.equal(await page.$(button), null);
    await connectionWith(page, "running");
  }],

  ["pairing again from the connection section", async (_, page) => {
    await go(page, "link");
    assert.match(await textOf(page, "#pair-hint"), /^Коннектор привязан\./);
    await page.fill("#code", "  " + env("PAIRING_CODE") + " ");
    await page.click('button[data-act="pair"]');
    await waitText(page, "#pair-status", "готово ✓ агент подключён", 30000);
    assert.equal((await status(page, "#pair-status")).tone, "ok");
    await page.fill("#code", "not-a-code");
    await page.click('button[data-act="pair"]');
    await waitText(page, "#pair-status", "не удалось: ", 40000);
    assert.equal((await status(page, "#pair-status")).tone, "err");
    await screenshots(page, "run-link");
  }],

  ["deleting the connection", async (_, page) => {
    await go(page, "plugins");
    await page.click('#instances button[data-act="delete"]');
    await waitText(page, "#instances", "Пока нет подключений.");
    assert.deepEqual((await tiles(page))["Подключения"], ["0", "ни одного не настроено"]);
    await go(page, "overview");
    await screenshots(page, "run-overview");
  }],
]);
