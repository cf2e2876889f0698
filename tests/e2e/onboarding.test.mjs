// A new host brought under management, in a real browser over TLS: an operator with two
// passkeys creates the host with a passkey approval and saves its bundle; the host (a fresh
// simulated SSH host) installs the bundle's keys and answers with a receipt, which the
// operator imports; OpenSSH then reaches the host with the generated identity and the pinned
// key alone. The hosts and audits pages show each state, pictured at desktop width and 390 px.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { Steps, origin, openScenario, enrollOperator, statusReads } from './harness.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const screenshots = path.join(here, 'screenshots-onboarding');

let inst;
let page;
let devices;
let shot;
let pageErrors;
let finish;
let newHost;
let bundle;

const steps = new Steps(async (err) => {
  if (page) await shot('failure').catch(() => {});
  if (inst) err.message += `\n${await inst.logs()}`;
});
const step = (name, fn) => steps.step(name, fn);

// The hosts page's cards: status, name and facts.
async function hostCards() {
  return page.locator('.card-grid .card').evaluateAll((cards) => cards.map((card) => ({
    status: card.querySelector('.eyebrow').textContent.trim(),
    name: card.querySelector('h3').textContent.trim(),
    ...Object.fromEntries([...card.querySelectorAll('dl.facts > div')].map(
      (row) => [row.querySelector('dt').textContent.trim(), row.querySelector('dd').textContent.trim()])),
  })));
}

// What the host's root-local bootstrap does with a document it received: indented as the
// console wrote it, and hashed.
function digestOf(value) {
  const text = `${JSON.stringify(value, null, 2)}\n`
    .replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026');
  return createHash('sha256').update(text).digest('hex');
}

function onboardingFile(hostId, name) {
  return path.join(inst.state, 'onboarding', hostId, name);
}

describe('a host onboarded in the browser', { timeout: 300000 }, () => {
  before(async () => {
    ({ inst, page, devices, shot, pageErrors, finish } = await openScenario(screenshots, chromium));
  }, { timeout: 60000 });

  after(async () => {
    await finish?.(steps.broken);
  }, { timeout: 30000 });

  step('1. an operator enrolls two passkeys and signs in', async () => {
    await enrollOperator(inst, page, devices, 'Host Operator');
  });

  step('2. the hosts page lists the inventory and offers creation and import', async () => {
    await page.goto(`${origin}/app/`);
    await page.click('nav a:text-is("Hosts")');
    await page.waitForURL(`${origin}/app/hosts/`);
    assert.equal(await page.title(), 'Hosts — Vost Console');
    assert.equal(await page.locator('nav a[aria-current="page"]').textContent(), 'Hosts');
    const cards = await hostCards();
    assert.deepEqual(cards.map((c) => [c.status, c['Host ID'], c.Vost]), [
      ['managed authority', 'demo-1', 'Root-owned inventory'],
      ['managed authority', 'demo-2', 'Root-owned inventory'],
    ]);
    assert.match(cards[0].Endpoint, /^127\.0\.0\.1:\d+$/);
    assert.equal(await page.locator('[data-host-port]').inputValue(), '22');
    assert.equal(await page.locator('[data-host-bundle-result]').isVisible(), false);
    await shot('hosts');
  });

  step('3. creating a host with a passkey shows its bundle once', async () => {
    newHost = await inst.startNewHost('edge-1', ['edge-web:web']);
    await page.fill('[data-host-id]', 'edge-1');
    await page.fill('[data-host-name]', 'Edge host <one>');
    await page.fill('[data-host-address]', '127.0.0.1');
    await page.fill('[data-host-port]', String(newHost.port));
    await devices.use('laptop');
    await page.click('[data-host-create]');
    await statusReads(page, 'Host bootstrap bundle created. Save it now; its nonce expires in 30 minutes.');
    assert.equal(await page.locator('[data-host-bundle-result]').isVisible(), true);
    const text = await page.locator('[data-host-bundle]').textContent();
    bundle = JSON.parse(text);
    assert.deepEqual(Object.keys(bundle), ['schema_version', 'host_id', 'address', 'port', 'nonce', 'expires_at', 'bootstrap']);
    assert.equal(bundle.host_id, 'edge-1');
    assert.equal(bundle.port, newHost.port);
    assert.equal(bundle.bootstrap.binary.source, '/var/tmp/vost-bootstrap/vost');
    assert.match(bundle.bootstrap.deploy_public_key, /^ssh-ed25519 \S+ vost-console:edge-1:deploy$/);
    assert.equal(await page.locator('[data-host-bundle-download]').getAttribute('download'), 'edge-1-vost-bootstrap.json');
    await shot('bundle');

    await page.reload();
    const pending = (await hostCards()).find((c) => c['Host ID'] === 'edge-1');
    assert.equal(pending.status, 'pending');
    assert.equal(pending.name, 'Edge host <one>');
    assert.equal(pending.Endpoint, `127.0.0.1:${newHost.port}`);
    assert.equal(pending.Vost, `${bundle.bootstrap.binary.version} / ${bundle.bootstrap.binary.commit}`);
  });

  step('4. the host installs the keys and its receipt is imported', async () => {
    // The host side: the bundle's public keys admitted, its own host key in the receipt.
    for (const role of ['observe', 'deploy']) {
      await fs.writeFile(path.join(newHost.dir, 'authorized_keys', `vost-${role}`),
        `${bundle.bootstrap[`${role}_public_key`]}\n`, { mode: 0o644 });
    }
    const hostKey = (await fs.readFile(path.join(newHost.dir, 'host_key.pub'), 'utf8')).trim();
    const b = bundle.bootstrap;
    const receipt = {
      schema_version: 1, nonce: bundle.nonce, host_public_key: hostKey, vost_sha256: b.binary.sha256,
      vost_version: b.binary.version, vost_commit: b.binary.commit, vost_go: b.binary.go,
      policy_sha256: digestOf(b.receive_policy), bootstrap_sha256: digestOf(b),
      created_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    };
    await page.fill('#receipt-host-id', 'edge-1');
    await page.fill('#receipt-json', JSON.stringify(receipt, null, 2));
    await page.click('button:text-is("Verify and pin receipt")');
    await page.waitForURL(`${origin}/app/hosts/?message=Receipt+verified+and+host+key+pinned`);
    assert.equal(await page.locator('main > .notice[role="status"]').textContent(), 'Receipt verified and host key pinned');
    const imported = (await hostCards()).find((c) => c['Host ID'] === 'edge-1');
    assert.equal(imported.status, 'receipt_imported');
    await shot('imported');

    // The same receipt again is refused: the page says why and keeps what was pasted.
    await page.goto(`${origin}/app/hosts/`);
    await page.fill('#receipt-host-id', 'edge-1');
    await page.fill('#receipt-json', JSON.stringify(receipt));
    await page.click('button:text-is("Verify and pin receipt")');
    await page.waitForLoadState();
    assert.equal(await page.locator('main > .notice[role="status"]').textContent(),
      'Receipt not imported: the host is no longer pending or its window has passed');
    assert.equal(await page.inputValue('#receipt-json'), JSON.stringify(receipt));
  });

  step('5. OpenSSH reaches the host with the generated identity and the pinned key', async () => {
    const known = onboardingFile('edge-1', 'known_hosts');
    const found = await run('ssh-keygen', ['-F', `[127.0.0.1]:${newHost.port}`, '-f', known]);
    assert.match(found.stdout, /ssh-ed25519/);
    const { stdout } = await run('ssh', ['-F', '/dev/null', '-o', 'BatchMode=yes', '-o', 'StrictHostKeyChecking=yes',
      '-o', `UserKnownHostsFile=${known}`, '-o', 'IdentitiesOnly=yes', '-i', onboardingFile('edge-1', 'observe'),
      '-p', String(newHost.port), 'vost-observe@127.0.0.1', 'vost-observe-v1', 'reconcile-target', 'edge-web'],
    { timeout: 30000 });
    assert.equal(JSON.parse(stdout).consistent, true);
  });

  step('6. the inventory entry shown for the host goes into the inventory, and a reload brings it into service', async () => {
    await page.goto(`${origin}/app/hosts/`);
    const card = page.locator('.card-grid .card', { has: page.locator('code:text-is("edge-1")') });
    const entry = JSON.parse(await card.locator('[data-inventory-entry]').textContent());
    assert.deepEqual(Object.keys(entry), ['id', 'name', 'observe', 'deploy']);
    assert.equal(entry.observe.target, 'vost-observe@127.0.0.1');
    assert.equal(entry.observe.known_hosts, onboardingFile('edge-1', 'known_hosts'));
    assert.equal(entry.deploy.identity, onboardingFile('edge-1', 'deploy'));
    await shot('inventory-entry');

    // The overview's stream stays open across the reload.
    await page.goto(`${origin}/app/`);
    assert.equal(await page.locator('article.service-card[data-target="edge-web"]').count(), 0);
    await inst.reloadInventory((inventory) => {
      inventory.hosts.push(entry);
      inventory.targets.push({
        id: 'edge-web', host_id: 'edge-1', service: 'web', environment: 'staging', package_source_id: 'shop',
        activation_policy: 'human_passkey', package: 'shop-api', artifact_pattern: 'shop-api-{version}.tar.gz',
        manifest_name: 'manifest.json', configuration_policy: 'shop-api',
      });
    });
    // The page shows the latest pass while it is younger than the stream's interval, so the
    // new target shows at the latest with the first pass begun after the reload.
    const added = page.locator('article.service-card[data-target="edge-web"]');
    for (const until = Date.now() + 60000; await added.count() === 0 && Date.now() < until;) {
      await page.waitForTimeout(1000);
      await page.reload();
    }
    assert.match(await added.textContent(), /edge-1|Edge host <one>/);
    await page.goto(`${origin}/app/hosts/`);
    assert.equal(await page.locator('[data-inventory-entry]').count(), 0, 'the inventory names the host now');
    const managed = (await hostCards()).find((c) => c['Host ID'] === 'edge-1' && c.status === 'managed authority');
    assert.ok(managed);
  });

  step('7. the audits page lists what the scenario did', async () => {
    await page.goto(`${origin}/app/`);
    await page.click('nav a:text-is("Audits")');
    await page.waitForURL(`${origin}/app/audits/`);
    assert.equal(await page.title(), 'Audits — Vost Console');
    const events = await page.locator('.record-list .record-card').evaluateAll((cards) => cards.map((card) => ({
      heading: card.querySelector('h3').textContent.trim(),
      summary: card.querySelector('p').textContent.trim(),
      facts: Object.fromEntries([...card.querySelectorAll('dl.facts > div')].map(
        (row) => [row.querySelector('dt').textContent.trim(), row.querySelector('dd').textContent.trim()])),
    })));
    const onboarding = events.filter((e) => e.facts.Resource === 'host:edge-1');
    // Newest first; both may fall in the same second, so the pair is compared as a set.
    assert.deepEqual(onboarding.map((e) => e.heading.split(' ')[0]).sort(),
      ['host.onboarding.created', 'host.onboarding.receipt_imported']);
    const created = onboarding.find((e) => e.heading.startsWith('host.onboarding.created'));
    assert.equal(created.summary, 'Created a single-use bounded host bootstrap bundle');
    // Both by the signed-in operator, named by the account's identifier.
    assert.equal(new Set(onboarding.map((e) => e.facts.Actor)).size, 1);
    assert.match(onboarding[0].facts.Actor, /^\S{8,}$/);
    await shot('audits');
    assert.deepEqual(pageErrors, []);
  });
});
