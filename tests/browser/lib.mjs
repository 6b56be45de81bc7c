// What the browser scenarios share: starting Chromium, waiting for texts,
// screenshots in both colour schemes and two widths, and the accessibility
// checks. Every helper throws with what it saw, so a failing scenario says
// what was on the page.
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";

export const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
};

// The machine has no network: nothing in the browser may try to reach out.
export async function openBrowser() {
  const context = await chromium.launchPersistentContext(env("PROFILE_DIR"), {
    executablePath: env("BROWSER"),
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1280, height: 900 },
  });
  const page = context.pages()[0] || (await context.newPage());
  return { context, page };
}

// Opens the launch URL and waits until the first state answer is shown.
export async function openPage(page) {
  await page.goto(env("PAGE_URL"));
  await loaded(page);
}

// The state and plugin answers are in when the page stops asking.
export async function loaded(page) {
  await page.waitForLoadState("networkidle");
  await page.waitForFunction(() => document.querySelector("#tiles .tile") !== null &&
    !document.querySelector("#providers").textContent.includes("Загрузка"));
}

export async function waitText(page, selector, text, timeout = 15000) {
  try {
    await page.waitForFunction(([sel, want]) => {
      const el = document.querySelector(sel);
      return el !== null && el.textContent.includes(want);
    }, [selector, text], { timeout });
  } catch {
    const seen = await page.evaluate((sel) => document.querySelector(sel)?.textContent ?? "(missing)", selector);
    throw new Error(`${selector}: expected ${JSON.stringify(text)}, saw ${JSON.stringify(seen.trim())}`);
  }
}

export const textOf = (page, selector) =>
  page.evaluate((sel) => (document.querySelector(sel)?.textContent ?? "").replace(/\s+/g, " ").trim(), selector);

export async function go(page, section) {
  await page.evaluate((s) => { location.hash = "#/" + s; }, section);
  await page.waitForFunction((s) => !document.getElementById("panel-" + s).hidden, section);
}

// The four overview tiles as { label: [value, line] }.
export const tiles = (page) => page.evaluate(() => Object.fromEntries(
  [...document.querySelectorAll("#tiles .tile")].map((t) => [
    t.querySelector(".label").textContent,
    [t.querySelector(".value").textContent.trim(), t.querySelector(".line").textContent]])));

// The status line's text and whether it is in the success or the error colour.
export const status = (page, selector) => page.evaluate((sel) => {
  const el = document.querySelector(sel);
  return { text: el.textContent, tone: el.classList.contains("ok-text") ? "ok" : el.classList.contains("err-text") ? "err" : "" };
}, selector);

// Screenshots of the current section in light and dark at 1280 and 360 px;
// at 360 px nothing may stick out sideways.
export async function screenshots(page, name) {
  const dir = env("SCREENSHOTS");
  fs.mkdirSync(dir, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    for (const width of [1280, 360]) {
      await page.setViewportSize({ width, height: 900 });
      if (width === 360) {
        const wide = await page.evaluate(() => [document.documentElement.scrollWidth,
          [...document.querySelectorAll("body *")].filter((el) => el.getBoundingClientRect().right > 360)
            .slice(0, 3).map((el) => el.outerHTML.slice(0, 120))]);
        assert.ok(wide[0] <= 360, `${name}: the page is ${wide[0]} px wide at 360 px: ${wide[1].join(" | ")}`);
      }
      await page.screenshot({ path: path.join(dir, `${name}-${scheme}-${width}.png`), fullPage: true });
    }
  }
  await page.emulateMedia({ colorScheme: "light" });
  await page.setViewportSize({ width: 1280, height: 900 });
}

// Every form control has a label a screen reader can announce.
export async function assertLabelled(page) {
  const unlabelled = await page.evaluate(() => [...document.querySelectorAll("input, select, textarea")]
    .filter((el) => el.labels.length === 0 && !el.getAttribute("aria-label"))
    .map((el) => el.outerHTML));
  assert.deepEqual(unlabelled, [], "controls without a label");
}

// Moving through the page with Tab shows where the focus is.
export async function assertFocusVisible(page) {
  await page.evaluate(() => document.activeElement?.blur());
  for (let i = 0; i < 4; i++) {
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => {
      const el = document.activeElement;
      const s = getComputedStyle(el);
      return { tag: el.tagName, style: s.outlineStyle, width: s.outlineWidth };
    });
    assert.ok(ring.style !== "none" && ring.width !== "0px", `focus on ${ring.tag} is not visible: ${JSON.stringify(ring)}`);
  }
}

// Runs a scenario's steps in order and names the step that failed.
export async function scenario(steps) {
  const { context, page } = await openBrowser();
  const problems = [];
  page.on("pageerror", (e) => problems.push(String(e)));
  let step = "start";
  try {
    for (const [name, run] of steps) {
      step = name;
      await run(context, page);
      console.log("ok   " + name);
    }
    assert.deepEqual(problems, [], "script errors on the page");
  } catch (e) {
    console.error(`FAIL ${step}: ${e.stack || e}`);
    process.exitCode = 1;
  } finally {
    await context.close();
  }
}
