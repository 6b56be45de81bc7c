// The page served by `connector setup`: the overview of a fresh
// configuration, the connection settings, the second tab's conflict, adding
// a provider after checking access against the git host double and removing
// it, the plural of the provider count, and the accessibility basics.
import assert from "node:assert/strict";
import fs from "node:fs";
import {
  assertFocusVisible, assertLabelled, env, go, loaded, openPage, scenario, screenshots, status, textOf, tiles, waitText,
} from "./lib.mjs";

const origin = new URL(env("PAGE_URL")).origin;
const conflict = "config changed on disk since it was read: reload and re-apply your change";

await scenario([
  ["the launch URL lands on the overview of a fresh configuration", async (_, page) => {
    await openPage(page);
    assert.equal(page.url(), origin + "/#/overview", "the token leaves the address bar");
    assert.equal(await page.title(), "Vorn Connector — настройка");
    assert.deepEqual(await tiles(page), {
      "Платформа": ["Не привязан", "wss://middleware.vorn.app/nats"],
      "Репозитории": ["0", "провайдеров нет"],
      "Подключения": ["0", "ни одного не настроено"],
      "Инструменты": ["0", "модель ничего не получает"],
    });
    assert.match(await textOf(page, "#banners .banner:first-child"), /^Коннектор ещё не привязан\./);
    assert.equal(await textOf(page, "#badge-link"), "!");
    assert.deepEqual(await page.$$eval("#steps a", (as) => as.map((a) => a.getAttribute("href"))), ["#/repos", "#/link"]);
    assert.deepEqual(await page.$$eval("nav a", (as) => as.filter((a) => !a.hidden).map((a) => a.dataset.nav)),
      ["overview", "link", "repos"], "the plugin sections stay hidden without a plugin host");
    assert.equal(await textOf(page, "#host"), new URL(origin).host);
  }],

  ["the fonts come from the connector", async (_, page) => {
    const faces = await page.evaluate(async () => {
      await Promise.all([document.fonts.load("14px Geist"), document.fonts.load("14px 'Geist Mono'")]);
      return [...document.fonts].map((f) => `${f.family.replace(/"/g, "")}:${f.status}`).sort();
    });
    assert.deepEqual(faces, ["Geist Mono:loaded", "Geist:loaded"]);
  }],

  ["overview screenshots and basics", async (_, page) => {
    await assertLabelled(page);
    await assertFocusVisible(page);
    await screenshots(page, "setup-overview");
  }],

  ["the catalogue panel opens by its address with its loading text", async (_, page) => {
    await page.goto(origin + "/#/market");
    await loaded(page);
    assert.equal(await page.isVisible("#panel-market"), true);
    assert.equal(await textOf(page, "#cat-status"), "Загрузка каталога…");
    assert.equal(await page.isHidden('nav a[data-nav="market"]'), true);
    assert.equal(await textOf(page, "#title"), "Каталог");
  }],

  ["an unknown fragment shows the overview", async (_, page) => {
    await page.goto(origin + "/#/nowhere");
    await loaded(page);
    assert.equal(page.url(), origin + "/#/overview");
    assert.equal(await page.getAttribute('nav a[data-nav="overview"]', "aria-current"), "page");
  }],

  ["the connection settings are saved and read back", async (_, page) => {
    await go(page, "link");
    await page.fill("#sd", env("STATE_DIR"));
    await page.fill("#whl", "  127.0.0.1:8766 ");
    await page.click('#panel-link button[data-act="save-link"]');
    await waitText(page, "#hook-status", "сохранено ✓");
    assert.deepEqual(await status(page, "#link-status"), { text: "сохранено ✓", tone: "ok" });
    await page.reload();
    await loaded(page);
    assert.equal(await page.inputValue("#sd"), env("STATE_DIR"));
    assert.equal(await page.inputValue("#whl"), "127.0.0.1:8766", "webhook values are trimmed");
    assert.match(fs.readFileSync(env("CONFIG"), "utf8"), /listen: 127\.0\.0\.1:8766/);
    await assertLabelled(page);
    await screenshots(page, "setup-link");
  }],

  ["a second tab that saves after the first gets the conflict message", async (context, page) => {
    const second = await context.newPage();
    await second.goto(origin + "/#/link");
    await loaded(second);
    await page.fill("#whh", "tracker-host.internal:8766");
    await page.click('#panel-link button[data-act="save-link"]');
    await waitText(page, "#link-status", "сохранено ✓");
    const before = fs.readFileSync(env("CONFIG"), "utf8");
    await second.click('#panel-link button[data-act="save-link"]');
    await waitText(second, "#link-status", conflict);
    assert.deepEqual(await status(second, "#link-status"), { text: conflict, tone: "err" });
    assert.equal(fs.readFileSync(env("CONFIG"), "utf8"), before, "the refused save changed the file");
    await second.close();
  }],

  ["checking access refuses a wrong token and lists the repositories for the right one", async (_, page) => {
    await go(page, "repos");
    assert.equal(await textOf(page, "#providers"), "Пока нет провайдеров.");
    assert.equal(await page.inputValue("#kind"), "gitlab");
    assert.deepEqual(await page.$$eval("#kind option", (os) => os.map((o) => o.value)),
      ["gitlab", "ghe", "github", "gitea", "bitbucket-server", "bitbucket"]);
    await page.fill("#base", env("GITHOST_URL"));
    await page.fill("#token", "not-the-token");
    await page.click('button[data-act="validate"]');
    await waitText(page, "#val-status", "нет доступа: ");
    assert.equal((await status(page, "#val-status")).tone, "err");
    assert.equal(await page.isHidden("#repo-box"), true);

    await page.fill("#token", env("GITHOST_TOKEN"));
    await page.click('button[data-act="validate"]');
    await waitText(page, "#val-status", "доступ есть ✓");
    assert.deepEqual(await page.$$eval("#repo-list label", (ls) => ls.map((l) => l.textContent.trim())),
      ["group/sub/tool private", "group/open"], "the private pill on the internal one");
    await assertLabelled(page);
  }],

  ["adding without a ticked repository is refused, with one it is saved", async (_, page) => {
    const dialogs = [];
    page.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss(); });
    await page.click('button[data-act="add-provider"]');
    for (let i = 0; i < 50 && !dialogs.length; i++) await page.waitForTimeout(20);
    assert.deepEqual(dialogs, ["Отметьте хотя бы один репозиторий"]);
    await page.check('#repo-list input[value="group/open"]');
    await page.click('button[data-act="add-provider"]');
    await waitText(page, "#providers", "— 1 репо");
    assert.equal(await textOf(page, "#providers li b"), "gitlab");
    assert.equal(await textOf(page, "#providers li .muted"), `${env("GITHOST_URL")} — 1 репо`);
    assert.equal(await page.inputValue("#token"), "");
    assert.equal(await page.inputValue("#base"), "");
    assert.equal(await page.isHidden("#repo-box"), true);
    assert.equal(await textOf(page, "#badge-repos"), "1");
    const tile = await tiles(page);
    assert.deepEqual(tile["Репозитории"], ["1", "1 провайдер"]);
    assert.doesNotMatch(fs.readFileSync(env("CONFIG"), "utf8"), new RegExp(env("GITHOST_TOKEN")));
    await screenshots(page, "setup-repos");
    page.removeAllListeners("dialog");
  }],

  ["saving the connection settings keeps the provider", async (_, page) => {
    await go(page, "link");
    await page.click('#panel-link button[data-act="save-link"]');
    await waitText(page, "#link-status", "сохранено ✓");
    assert.match(fs.readFileSync(env("CONFIG"), "utf8"), /group\/open/);
  }],

  ["removing the only provider sends an empty list", async (_, page) => {
    await go(page, "repos");
    const sent = page.waitForRequest((r) => r.url().endsWith("/api/save"));
    await page.click('button[data-act="remove-provider"]');
    assert.deepEqual((await sent).postDataJSON().providers, []);
    await waitText(page, "#providers", "Пока нет провайдеров.");
    assert.doesNotMatch(fs.readFileSync(env("CONFIG"), "utf8"), /group\/open/);
  }],

  ["the provider count takes the Russian plural", async (_, page) => {
    const table = [[0, "провайдеров нет"], [1, "1 провайдер"], [2, "2 провайдера"], [5, "5 провайдеров"],
      [11, "11 провайдеров"], [21, "21 провайдер"], [22, "22 провайдера"], [25, "25 провайдеров"],
      [104, "104 провайдера"], [112, "112 провайдеров"]];
    const seen = [];
    for (const [n] of table) {
      await page.route("**/api/state", async (route) => {
        const real = await (await route.fetch()).json();
        real.providers = Array.from({ length: n }, (_, i) => ({ kind: "gitea", base_url: "https://git" + i, repos: null }));
        await route.fulfill({ json: real });
      });
      await page.reload();
      await loaded(page);
      seen.push([n, (await tiles(page))["Репозитории"][1]]);
      await page.unroute("**/api/state");
    }
    assert.deepEqual(seen, table);
  }],
]);
