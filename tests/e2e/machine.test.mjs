// A machine credential in a real browser over TLS: an operator with two passkeys creates a
// credential granted to the staging target with a passkey approval and sees its token once;
// CI's client command reads the target with it; the operator revokes it with a passkey and
// the next client call is refused. Pictured at desktop width and 390 px.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { Steps, origin, openScenario, enrollOperator, statusReads } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const screenshots = path.join(here, 'screenshots-machine');

let inst;
let page;
let devices;
let shot;
let pageErrors;
let finish;
let token;
let ci;
let tokenFile;

const steps = new Steps(async (err) => {
  if (page) await shot('failure').catch(() => {});
  if (inst) err.message += `\n${await inst.logs()}`;
});
const step = (name, fn) => steps.step(name, fn);

// The issued credentials' cards: name with status, and facts.
async function credentialCards() {
  return page.locator('.card-grid .card').evaluateAll((cards) => cards.map((card) => ({
    heading: card.querySelector('h3').textContent.replace(/\s+/g, ' ').trim(),
    revocable: card.querySelector('[data-machine-revoke]') !== null,
    ...Object.fromEntries([...card.querySelectorAll('dl.facts > div')].map(
      (row) => [row.querySelector('dt').textContent.trim(), row.querySelector('dd').textContent.trim()])),
  })));
}

async function client(...args) {
  return inst.command(['client', ...args, '-origin', ci.origin, '-credential-file', tokenFile],
    { ...process.env, SSL_CERT_FILE: ci.caFile });
}

describe('a machine credential made in the browser', { timeout: 300000 }, () => {
  before(async () => {
    ({ inst, page, devices, shot, pageErrors, finish } = await openScenario(screenshots, chromium));
  });
  after(async () => {
    await finish?.(steps.broken);
  });

  step('an operator with two passkeys signs in', async () => {
    await enrollOperator(inst, page, devices, 'Launch Operator');
  });

  step('creates a credential granted to the staging target and sees its token once', async () => {
    await page.goto(`${origin}/app/credentials/`);
    assert.equal(await page.locator('h1').textContent(), 'Machine credentials');
    await page.check('[data-machine-scope][value="operations:activate_nonproduction"]');
    await page.check('[data-machine-target][value="shop-staging"]');
    await page.click('[data-machine-create]');
    await statusReads(page, 'Credential created. Copy or download it now; Vost cannot show it again.');
    token = (await page.locator('[data-machine-token]').textContent()).trim();
    assert.match(token, /^vmcred_[0-9a-f]{24}\.[A-Za-z0-9_-]{43}$/);
    // The new credential is listed at once, beside the token shown once.
    await page.waitForFunction(() => document.querySelectorAll('[data-machine-revoke]').length === 1);
    assert.equal((await page.locator('[data-machine-token]').textContent()).trim(), token);
    await shot('credential-created');

    await page.reload();
    assert.equal(await page.locator('[data-machine-token]').textContent(), '');
    const [card] = await credentialCards();
    assert.equal(card.heading, 'trusted-ci active');
    assert.equal(card.Targets, 'shop-staging');
    assert.equal(card['Last used'], 'Never');
    assert.ok(card.revocable);
  });

  step('the client reads the granted target with it', async () => {
    ci = await inst.machineProxy();
    tokenFile = path.join(inst.state, 'secrets', 'ci-credential');
    await fs.writeFile(tokenFile, `${token}\n`, { mode: 0o600, flag: 'wx' });
    const res = await client('target', '-target', 'shop-staging');
    assert.equal(res.code, 0, res.stderr);
    const answer = JSON.parse(res.stdout);
    assert.equal(answer.target.target_id, 'shop-staging');
    assert.equal(answer.target.activation_policy, 'trusted_ci');
    const hidden = await client('target', '-target', 'shop-production');
    assert.equal(hidden.code, 1);
    assert.equal(hidden.stdout, '');
  });

  step('revoked with a passkey, the next client call is refused', async () => {
    await page.goto(`${origin}/app/credentials/`);
    const [used] = await credentialCards();
    assert.notEqual(used['Last used'], 'Never');
    page.once('dialog', (dialog) => dialog.accept());
    await Promise.all([page.waitForEvent('load'), page.click('[data-machine-revoke]')]);
    const [card] = await credentialCards();
    assert.equal(card.heading, 'trusted-ci revoked');
    assert.ok(!card.revocable);
    await shot('credential-revoked');

    const res = await client('targets');
    assert.equal(res.code, 1);
    assert.equal(res.stdout, '');
    assert.equal(res.stderr, 'vost-console: Console API rejected the bounded operation: machine authentication required\n');
    assert.deepEqual(pageErrors, []);
  });
});
