// An operator's first day, in a real browser over TLS: bootstrap, enrollment, sign-in, the
// live overview of the simulated hosts, the two-passkey floor, adding and removing passkeys,
// and sign-out.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Steps, origin, openScenario, sessionCookie, statusReads } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const screenshots = path.join(here, 'screenshots');
const operator = { username: 'operator', email: 'operator@console.test', displayName: 'Olive "Ops" <Operator>' };
const floorText = 'Protected by the two-passkey floor. Enroll and verify a replacement before retiring this credential.';

let inst;
let browser;
let page;
let devices;
let token;
let sessionValue;
let pageErrors;
let consoleErrors;
let finish;
let shots = 0;

// One picture at the page's current width (the scenario's own pictures take both widths).
async function shot(name) {
  shots += 1;
  const file = path.join(screenshots, `${String(shots).padStart(2, '0')}-${name}.png`);
  // The window grows to the whole page for the picture, so the fixed sidebar is drawn as a
  // person on a tall screen would see it; a reload's kept scroll position is reset first.
  const size = page.viewportSize();
  await page.evaluate(() => window.scrollTo(0, 0));
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  if (height > size.height) await page.setViewportSize({ width: size.width, height });
  await page.screenshot({ path: file });
  if (height > size.height) await page.setViewportSize(size);
}

async function passkeyCards() {
  await page.waitForSelector('.credential-list');
  return page.locator('.credential-card').evaluateAll((cards) => cards.map((card) => ({
    label: card.querySelector('h3')?.textContent.trim(),
    fingerprint: card.querySelector('.credential-fingerprint')?.textContent.trim(),
    protected: card.querySelector('.credential-protected')?.textContent.trim() ?? null,
    remove: card.querySelector('[data-passkey-remove]')?.textContent.trim() ?? null,
    id: card.querySelector('[data-passkey-remove]')?.getAttribute('data-credential-id') ?? null,
  })));
}

// The overview card of a target, as the page shows it now.
async function serviceCard(target) {
  const card = page.locator(`article.service-card[data-target="${target}"]`);
  const read = async (selector) => (await card.locator(selector).textContent())?.trim();
  return {
    disposition: await read('[data-live-disposition]'),
    consistent: await read('[data-live-consistent]'),
    active: await read('[data-live-active]'),
    approval: await read('.facts div:has(> dt:text-is("Approval")) dd'),
  };
}

// The release path the agent simulator gives an artifact on a host.
function releasePath(hostId, target, artifact) {
  const digest = createHash('sha256').update(artifact).digest('hex');
  return path.join(inst.hostState(hostId), 'releases', target, `sha256-${digest}`);
}

async function launchReady() {
  return inst.direct('/launch-readyz');
}

async function addPasskey(device, label) {
  await devices.use(device);
  await page.fill('[data-passkey-label]', label);
  await page.click('[data-passkey-add]');
  await statusReads(page, 'Passkey enrolled.');
  await page.reload();
}

const steps = new Steps(async (err) => {
  if (page) await shot('failure').catch(() => {});
  if (inst) err.message += `\n${await inst.logs()}`;
});
const step = (name, fn) => steps.step(name, fn);

describe('passkey lifecycle in the browser', { timeout: 240000 }, () => {
  before(async () => {
    ({ inst, page, devices, pageErrors, consoleErrors, finish } = await openScenario(screenshots, chromium));
    browser = page.context().browser();
  }, { timeout: 60000 });

  after(async () => {
    await finish?.(steps.broken);
  }, { timeout: 30000 });

  step('1. admin bootstrap writes a one-time enrollment token', async () => {
    const tokenFile = path.join(inst.state, 'tokens', 'enrollment-token');
    const res = await inst.command(['admin', 'bootstrap', '-config', inst.configFile, '-username', operator.username,
      '-email', operator.email, '-display-name', operator.displayName, '-out', tokenFile]);
    assert.equal(res.code, 0, `admin bootstrap failed (exit ${res.code}): ${res.stderr.trim()}`);
    assert.equal(res.stdout, `${JSON.stringify({
      created: true, expires_in_seconds: 900, token_file: tokenFile, username: operator.username,
    })}\n`);
    const stat = await fs.stat(tokenFile);
    assert.equal(stat.mode & 0o777, 0o600);
    const text = await fs.readFile(tokenFile, 'utf8');
    assert.match(text, /^[A-Za-z0-9_-]{32,}\n$/);
    token = text.trim();
    assert.ok(!res.stdout.includes(token) && !res.stderr.includes(token), 'the token is never printed');

    const ready = await launchReady();
    assert.equal(ready.status, 503);
    assert.equal(ready.body.trim(), 'passkey enrollment incomplete');
  });

  step('2. the enrollment page creates the first passkey', async () => {
    await page.goto(`${origin}/enroll/`);
    assert.equal(await page.title(), 'Enroll passkey — Vost Console');
    assert.equal(await page.locator('[data-passkey-label]').inputValue(), 'Primary passkey');
    await shot('enroll');
    await devices.use('laptop');
    await page.fill('[data-enrollment-token]', token);
    await page.fill('[data-passkey-label]', 'Laptop passkey');
    await page.click('[data-passkey-enroll]');
    await statusReads(page, 'Passkey enrolled. You can now sign in.');
    await shot('enrolled');
    const made = await devices.credentials();
    assert.equal(made.length, 1);
    assert.equal(made[0].rpId, 'console.test');
    assert.equal(made[0].isResidentCredential, true);
    assert.equal((await launchReady()).status, 503, 'one passkey is not enough for the launch operator');
  });

  step('3. sign in with the passkey', async () => {
    await page.goto(`${origin}/login/`);
    assert.equal(await page.title(), 'Sign in — Vost Console');
    await shot('sign-in');
    await page.click('[data-passkey-login]');
    await page.waitForURL(`${origin}/app/`);
    const cookie = (await page.context().cookies()).find((c) => c.name === sessionCookie);
    assert.ok(cookie, 'session cookie set');
    assert.equal(cookie.secure, true);
    assert.equal(cookie.httpOnly, true);
    assert.equal(cookie.sameSite, 'Strict');
    assert.equal(cookie.path, '/');
    sessionValue = cookie.value;
    await shot('app');
    // A signed-in operator who opens the sign-in page goes back to the console.
    await page.goto(`${origin}/login/`);
    assert.equal(page.url(), `${origin}/app/`);
  });

  step('4. the overview shows the simulated hosts live and follows a release without a reload', async () => {
    // Date parsing is only defined for three fractional digits; some engines refuse more.
    await page.addInitScript(() => {
      const Native = Date;
      function StrictDate(...args) {
        if (!new.target) return Native();
        const fraction = typeof args[0] === 'string' ? /\.(\d+)(Z|[+-]\d\d:\d\d)$/.exec(args[0]) : null;
        if (args.length === 1 && fraction && fraction[1].length !== 3) return new Native(NaN);
        return new Native(...args);
      }
      Object.assign(StrictDate, { now: Native.now, parse: Native.parse, UTC: Native.UTC });
      StrictDate.prototype = Native.prototype;
      window.Date = StrictDate;
    });
    await page.goto(`${origin}/app/`);
    const initial = releasePath('demo-1', 'shop-staging', 'initial release of shop-api\n');
    const status = page.locator('[data-live-status]');
    await page.waitForFunction(() => document.querySelector('[data-live-status]')?.textContent
      .startsWith('Live observation updated at '));
    assert.match(await status.textContent(), /^Live observation updated at \d/);
    assert.deepEqual(await serviceCard('shop-staging'),
      { disposition: 'settled', consistent: 'true', active: initial, approval: 'trusted_ci' });
    assert.deepEqual(await serviceCard('shop-production'), {
      disposition: 'settled', consistent: 'true', approval: 'human_passkey',
      active: releasePath('demo-2', 'shop-production', 'initial release of shop-api\n'),
    });
    await shot('overview');

    // A new release on demo-1, seen by the next event of the open stream.
    const next = releasePath('demo-1', 'shop-staging', 'second release of shop-api\n');
    await page.evaluate(() => { window.__noReload = 1; });
    await inst.hostFault('demo-1', 'active-release', next);
    try {
      await page.waitForFunction((expected) => document.querySelector(
        'article.service-card[data-target="shop-staging"] [data-live-active]')?.textContent.trim() === expected,
      next, { timeout: 25000 });
    } finally {
      await inst.hostFault('demo-1', 'active-release', null);
    }
    assert.equal(await page.evaluate(() => window.__noReload), 1, 'the page was not reloaded');
    const card = await serviceCard('shop-staging');
    assert.equal(card.active, next);
    assert.equal(card.disposition, 'settled');
    assert.equal((await serviceCard('shop-production')).approval, 'human_passkey');
    await shot('overview-updated');
  });

  step('5. the passkeys page shows one passkey protected by the floor', async () => {
    await page.goto(`${origin}/account/passkeys/`);
    assert.equal(await page.title(), 'Passkeys — Vost Console');
    const cards = await passkeyCards();
    assert.equal(cards.length, 1);
    assert.equal(cards[0].label, 'Laptop passkey');
    assert.match(cards[0].fingerprint, /^Credential [A-Za-z0-9_-]{8}$/);
    assert.equal(cards[0].protected, floorText);
    assert.equal(cards[0].remove, null);
    // The display name is shown as text, markup and all, and only the Passkeys link is current.
    assert.equal(await page.locator('.operator-block strong').textContent(), operator.displayName);
    const current = await page.locator('[aria-current="page"]').evaluateAll((els) => els.map((e) => e.textContent.trim()));
    assert.deepEqual(current, ['Passkeys']);
    await shot('passkeys-one');
  });

  step('6. a second passkey: both protected, and the launch operator is ready', async () => {
    await addPasskey('phone', 'Phone passkey');
    const cards = await passkeyCards();
    assert.deepEqual(cards.map((c) => c.label).sort(), ['Laptop passkey', 'Phone passkey']);
    for (const card of cards) {
      assert.equal(card.protected, floorText, `${card.label} is protected`);
      assert.equal(card.remove, null);
    }
    const ready = await launchReady();
    assert.equal(ready.status, 200);
    assert.equal(ready.body, 'ready\n');
    await shot('passkeys-two');
  });

  step('7. a third passkey makes each removable; one is removed with a fresh assertion', async () => {
    await addPasskey('key', 'Security key');
    let cards = await passkeyCards();
    assert.equal(cards.length, 3);
    for (const card of cards) {
      assert.equal(card.protected, null, `${card.label} is removable`);
      assert.equal(card.remove, `Remove ${card.label}`);
    }
    await shot('passkeys-three');

    // The laptop is retired, approved from the phone.
    await devices.use('phone');
    const asked = [];
    page.once('dialog', (dialog) => {
      asked.push(dialog.message());
      dialog.accept();
    });
    const reloaded = page.waitForEvent('load');
    await page.click('[data-passkey-remove][data-credential-label="Laptop passkey"]');
    await reloaded;
    assert.deepEqual(asked, ['Remove Laptop passkey?\n\nA fresh passkey assertion is required. This cannot be undone.']);
    cards = await passkeyCards();
    assert.deepEqual(cards.map((c) => c.label).sort(), ['Phone passkey', 'Security key']);
    for (const card of cards) assert.equal(card.protected, floorText, `${card.label} is protected again`);
    assert.equal((await launchReady()).status, 200);
    await shot('passkeys-removed');

    await page.setViewportSize({ width: 390, height: 844 });
    await shot('passkeys-narrow');
    await page.setViewportSize({ width: 1440, height: 900 });
  });

  step('8. sign out: the old session is dead', async () => {
    assert.equal((await inst.direct('/account/passkeys/', { cookie: sessionValue })).status, 200);
    await page.click('.operator-block form[action="/logout/"] button[type="submit"]');
    await page.waitForURL(`${origin}/login/`);
    const left = (await page.context().cookies()).find((c) => c.name === sessionCookie);
    assert.equal(left, undefined, 'the session cookie is cleared');
    await shot('signed-out');

    // The old cookie value no longer signs anyone in, through the browser or straight.
    const direct = await inst.direct('/account/passkeys/', { cookie: sessionValue });
    assert.equal(direct.status, 303);
    assert.equal(direct.location, '/login/?next=/account/passkeys/');
    const replay = await browser.newContext();
    await replay.addCookies([{
      name: sessionCookie, value: sessionValue, domain: 'console.test', path: '/', secure: true, httpOnly: true,
      sameSite: 'Strict',
    }]);
    const replayPage = await replay.newPage();
    await replayPage.goto(`${origin}/account/passkeys/`);
    assert.equal(replayPage.url(), `${origin}/login/?next=/account/passkeys/`);
    await replay.close();

    // The retired laptop passkey no longer signs in; the security key does.
    await devices.use('laptop');
    await page.click('[data-passkey-login]');
    await statusReads(page, 'passkey login failed');
    await devices.use('key');
    await page.click('[data-passkey-login]');
    await page.waitForURL(`${origin}/app/`);

    assert.deepEqual(pageErrors, [], 'no script errors in the pages');
    assert.deepEqual(consoleErrors.filter((m) => /Content Security Policy/i.test(m)), [], 'no blocked resources');
  });
});
