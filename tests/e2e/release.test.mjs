// A release as an operator does it, in a real browser over TLS: an operator with two passkeys
// signs in and reviews the production target's page, with pictures of each step at desktop
// width and at 390 px.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Installation, Devices, Steps, origin, statusReads } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const screenshots = path.join(here, 'screenshots-release');
const desktop = { width: 1440, height: 900 };
const phone = { width: 390, height: 844 };

let inst;
let browser;
let page;
let devices;
let shots = 0;
const pageErrors = [];
const consoleErrors = [];
const failedRequests = [];

// One picture of the whole page at each width. The window grows to the page's height so that
// what a tall screen shows is what is drawn; the page is then measured again, since the
// narrow layout is taller.
async function shot(name) {
  shots += 1;
  for (const [label, size] of [['desktop', desktop], ['390', phone]]) {
    await page.setViewportSize(size);
    await page.evaluate(() => window.scrollTo(0, 0));
    const height = await page.evaluate(() => document.documentElement.scrollHeight);
    if (height > size.height) await page.setViewportSize({ width: size.width, height });
    await page.screenshot({ path: path.join(screenshots, `${String(shots).padStart(2, '0')}-${name}-${label}.png`) });
  }
  await page.setViewportSize(desktop);
}

const steps = new Steps(async (err) => {
  if (page) await shot('failure').catch(() => {});
  if (inst) err.message += `\n${await inst.logs()}`;
});
const step = (name, fn) => steps.step(name, fn);

// The facts of a definition list under a heading, as text.
async function facts(scope) {
  return page.locator(`${scope} dl.facts > div`).evaluateAll((rows) => Object.fromEntries(
    rows.map((row) => [row.querySelector('dt').textContent.trim(), row.querySelector('dd').textContent.trim()])));
}

describe('a release in the browser', { timeout: 300000 }, () => {
  before(async () => {
    await fs.rm(screenshots, { recursive: true, force: true });
    await fs.mkdir(screenshots, { recursive: true });
    inst = await Installation.start();
    browser = await inst.launchBrowser(chromium);
    const context = await browser.newContext({ viewport: desktop, colorScheme: 'dark' });
    page = await context.newPage();
    page.setDefaultTimeout(20000);
    page.on('pageerror', (err) => pageErrors.push(err.message));
    page.on('console', (msg) => {
      if (msg.type() === 'error') consoleErrors.push(`${msg.text()} [${msg.location().url}]`);
    });
    page.on('response', (res) => {
      if (res.status() >= 400) failedRequests.push(`${res.status()} ${res.url()}`);
    });
    devices = await Devices.attach(page);
  }, { timeout: 60000 });

  after(async () => {
    if (consoleErrors.length) console.log(`browser console errors:\n  ${consoleErrors.join('\n  ')}`);
    if (steps.broken && inst) console.log(`kept for inspection: ${inst.dir}`);
    await inst?.close({ keep: steps.broken });
  }, { timeout: 30000 });

  step('1. an operator enrolls two passkeys and signs in', async () => {
    const tokenFile = path.join(inst.state, 'tokens', 'enrollment-token');
    const res = await inst.command(['admin', 'bootstrap', '-config', inst.configFile, '-username', 'operator',
      '-email', 'operator@console.test', '-display-name', 'Release Operator', '-out', tokenFile]);
    assert.equal(res.code, 0, `admin bootstrap failed: ${res.stderr.trim()}`);
    const token = (await fs.readFile(tokenFile, 'utf8')).trim();

    await page.goto(`${origin}/enroll/`);
    await devices.use('laptop');
    await page.fill('[data-enrollment-token]', token);
    await page.fill('[data-passkey-label]', 'Laptop passkey');
    await page.click('[data-passkey-enroll]');
    await statusReads(page, 'Passkey enrolled. You can now sign in.');

    await page.goto(`${origin}/login/`);
    await page.click('[data-passkey-login]');
    await page.waitForURL(`${origin}/app/`);

    await page.goto(`${origin}/account/passkeys/`);
    await devices.use('phone');
    await page.fill('[data-passkey-label]', 'Phone passkey');
    await page.click('[data-passkey-add]');
    await statusReads(page, 'Passkey enrolled.');
    await page.reload();
    assert.equal(await page.locator('.credential-card').count(), 2);
    assert.equal((await inst.direct('/launch-readyz')).status, 200);
    await shot('passkeys');
  });

  step('2. the production target page shows observed state, no candidate and no policy switch', async () => {
    await page.goto(`${origin}/app/`);
    await page.click('article.service-card[data-target="shop-production"] a');
    await page.waitForURL(`${origin}/app/targets/shop-production/`);
    assert.equal(await page.title(), 'shop-api — Vost Console');
    assert.equal(await page.locator('main').getAttribute('data-operation-target'), 'shop-production');
    assert.equal(await page.locator('.workspace-heading .eyebrow').textContent(), 'production · Demo host 2');
    // The host runs its first release and nothing is staged: blocked, nothing to roll back to.
    assert.equal(await page.locator('.risk').textContent(), 'Blocked');
    assert.equal(await page.locator('.risk-reason').textContent(),
      'No verified candidate differs from the active release and configuration.');
    const host = await facts('.promotion-grid .panel:first-child');
    assert.equal(host.Disposition, 'settled');
    assert.equal(host.Consistent, 'true');
    assert.match(host.Active, /^sha256-[0-9a-f]{12}…$/);
    assert.equal(host.Previous, 'None recorded');
    assert.equal(await page.locator('[data-candidate-id]').inputValue(), '');
    assert.equal(await page.locator('[data-activate]').count(), 0);
    const rollback = page.locator('.action-panel button', { hasText: 'Rollback unavailable' });
    assert.equal(await rollback.isDisabled(), true);
    assert.equal(await page.locator('[data-policy-change]').count(), 0);
    assert.equal(await page.locator('[data-approval-dialog]').isVisible(), false);
    await shot('target-production');

    // On a tall page the sidebar starts at the top and stays in view at the end.
    const sidebarTop = () => page.evaluate(() => document.querySelector('.site-header').getBoundingClientRect().top);
    assert.ok(Math.abs(await sidebarTop()) < 1, 'the sidebar starts at the top');
    await page.screenshot({ path: path.join(screenshots, '02-target-production-full-capture.png'), fullPage: true });
    await page.evaluate(() => window.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' }));
    assert.ok(await page.evaluate(() => window.scrollY) > 0, 'the page is taller than the window');
    assert.ok(Math.abs(await sidebarTop()) < 1, 'the sidebar stays in view');

    // The icon answers where the page points and where browsers look on their own.
    for (const icon of [await page.locator('link[rel="icon"]').getAttribute('href'), '/favicon.ico']) {
      const answer = await page.evaluate(async (url) => {
        const res = await fetch(url);
        return [res.status, res.headers.get('content-type')];
      }, icon);
      assert.deepEqual(answer, [200, 'image/svg+xml'], icon);
    }
  });

  step('3. a staging target offers the passkey-approved policy switch', async () => {
    await page.goto(`${origin}/app/targets/shop-staging/`);
    const overview = await facts('#overview');
    assert.equal(overview.Approval, 'trusted_ci');
    assert.equal(overview.Host, 'demo-1');
    await page.locator('details:has(> summary:text-is("Advanced activation policy")) summary').click();
    const button = page.locator('[data-policy-change]');
    assert.equal(await button.getAttribute('data-policy-change'), 'human_passkey');
    assert.equal((await button.textContent()).trim(), 'Require passkeys for activation');
    await shot('target-staging');

    // Nothing in any page load was refused or missing, the icon included.
    assert.deepEqual(pageErrors, [], 'no script errors');
    assert.deepEqual(failedRequests, [], 'no failed requests');
  });
});
