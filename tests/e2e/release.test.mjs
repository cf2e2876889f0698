// A release as an operator does it, in a real browser over TLS: an operator with two passkeys
// signs in, reviews the production target's page, saves a configuration revision, stages a
// package from the registry, approves its activation, rolls it back, watches a failed
// activation leave production alone and changes a staging target's policy, with pictures of
// each step at desktop width and at 390 px.
import { describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { Steps, origin, openScenario, enrollOperator, statusReads } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const screenshots = path.join(here, 'screenshots-release');

let inst;
let page;
let devices;
let shot;
let pageErrors;
let finish;
const failedRequests = [];

const steps = new Steps(async (err) => {
  if (page) await shot('failure').catch(() => {});
  if (inst) err.message += `\n${await inst.logs()}`;
});
const step = (name, fn, timeout) => steps.step(name, fn, timeout);

// The facts of a definition list under a heading, as text.
async function facts(scope) {
  return page.locator(`${scope} dl.facts > div`).evaluateAll((rows) => Object.fromEntries(
    rows.map((row) => [row.querySelector('dt').textContent.trim(), row.querySelector('dd').textContent.trim()])));
}

describe('a release in the browser', { timeout: 300000 }, () => {
  before(async () => {
    ({ inst, page, devices, shot, pageErrors, finish } = await openScenario(screenshots, chromium));
    // The console asks for a last confirmation before each passkey ceremony.
    page.on('dialog', (dialog) => dialog.accept());
    page.on('response', (res) => {
      if (res.status() >= 400) failedRequests.push(`${res.status()} ${res.url()}`);
    });
  }, { timeout: 60000 });

  after(async () => {
    await finish?.(steps.broken);
  }, { timeout: 30000 });

  step('1. an operator enrolls two passkeys and signs in', async () => {
    await enrollOperator(inst, page, devices, 'Release Operator');
    // The list shows the second passkey without a reload.
    await page.waitForFunction(() => document.querySelectorAll('.credential-card').length === 2);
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

  const production = `${origin}/app/targets/shop-production/`;
  let revision;
  let firstRelease;

  // The simulated production host's own record of the target.
  async function productionHost() {
    const file = path.join(inst.hostState('demo-2'), 'targets/shop-production.json');
    return JSON.parse(await fs.readFile(file, 'utf8'));
  }

  // Stages a registry version with the saved revision through the target page's import form;
  // gives the notice the page shows afterwards.
  async function stage(version) {
    await page.goto(production);
    await page.locator('details:has(> summary:text-is("Advanced: import an exact package")) summary').click();
    await page.fill('#package-version', version);
    await page.fill('#package-sha256', inst.packages[version]);
    await page.selectOption('#package-configuration', revision);
    await Promise.all([page.waitForURL(/\?message=/), page.click('button:text-is("Verify and stage candidate")')]);
    return (await page.locator('p.notice[role="status"]').textContent()).trim();
  }

  // Opens the review of an activation or rollback, continues to the passkey and waits for the
  // page to reload once the script has followed the operation to success; with ends 'status',
  // waits instead for the status line's final word. Gives the dialog's facts and the newest
  // operation card (or what the status line said).
  async function approve(hook, { ends = 'reload' } = {}) {
    await page.click(`[${hook}]`);
    const dialog = page.locator('[data-approval-dialog]');
    await dialog.waitFor({ state: 'visible' });
    const shown = await dialog.locator('dt').evaluateAll((terms) => Object.fromEntries(
      terms.map((dt) => [dt.textContent.trim(), dt.nextElementSibling.textContent.trim()])));
    await shot(`${hook.replace('data-', '')}-review`);
    if (ends === 'reload') {
      await Promise.all([page.waitForEvent('load', { timeout: 60000 }), dialog.locator('button[value="continue"]').click()]);
    } else {
      await dialog.locator('button[value="continue"]').click();
      const status = page.locator('[data-passkey-status]');
      await page.waitForFunction(() => {
        const text = document.querySelector('[data-passkey-status]').textContent.trim();
        return text !== '' && !text.endsWith('…');
      }, null, { timeout: 60000 });
      return { shown, said: (await status.textContent()).trim() };
    }
    const card = page.locator('#operations li.record-card').first();
    return { shown, card, id: await card.getAttribute('data-operation') };
  }

  // The event log's events of one operation, by identifier. The console writes them after it
  // stores the outcome (the last after one more observation of the host), so the page may
  // show the outcome first: waits up to 30 s for the events named in wanted.
  async function events(operationId, wanted = []) {
    const deadline = Date.now() + 30000;
    for (;;) {
      const text = await fs.readFile(path.join(inst.state, 'db/vost-events.jsonl'), 'utf8');
      // Whole lines only: a record being appended may be read half-written.
      const complete = text.slice(0, text.lastIndexOf('\n') + 1);
      const found = Object.fromEntries(complete.split('\n').filter((line) => line !== '')
        .map((line) => JSON.parse(line))
        .filter((e) => JSON.stringify(e).includes(operationId)).map((e) => [e.id, e]));
      if (wanted.every((id) => found[id]) || Date.now() > deadline) return found;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  step('4. a configuration revision for production is saved in its form', async () => {
    firstRelease = (await productionHost()).active_release;
    await page.goto(`${production}configuration/`);
    await page.selectOption('#environment_LOG_LEVEL', 'info');
    await page.fill('#environment_WORKERS', '4');
    await page.check('input[name="secret_database-url"]');
    await Promise.all([page.waitForURL(/\?message=/), page.click('button:text-is("Validate and stage revision")')]);
    assert.equal((await page.locator('p.notice[role="status"]').textContent()).trim(), 'Configuration revision staged');
    const cards = page.locator('ol.record-list li.record-card');
    assert.equal(await cards.count(), 1);
    revision = (await cards.first().locator('h3 code').textContent()).trim();
    assert.match(revision, /^[0-9a-f]{64}$/);
    await shot('configuration-saved');
  });

  step('5. version 1.2.3 is staged from the registry, and staging it again says so', async () => {
    assert.equal(await stage('1.2.3'), 'Candidate staged');
    assert.equal(await page.locator('.promotion-grid .panel:nth-child(2) h2').textContent(), '1.2.3');
    assert.equal(await page.locator('[data-activate]').count(), 1);
    await shot('candidate-staged');
    assert.equal(await stage('1.2.3'), 'Candidate already staged');
  }, 120000);

  step('6. the activation is reviewed and approved with a passkey, and the host runs it', async () => {
    const { shown, card, id } = await approve('data-activate');
    assert.equal(shown.Action, 'ACTIVATE');
    assert.equal(shown.Target, 'shop-production');
    assert.equal(shown.Environment, 'production');
    assert.equal(shown.Artifact, inst.packages['1.2.3']);
    assert.equal(shown.Configuration, revision);
    assert.equal(shown.Active, firstRelease);
    assert.equal((await card.locator('h3').textContent()).trim(), 'activate · succeeded');
    const hostNow = await productionHost();
    assert.ok(hostNow.active_release.endsWith(`sha256-${inst.packages['1.2.3']}`), hostNow.active_release);
    assert.equal(hostNow.previous_release, firstRelease);
    assert.equal(hostNow.active_configuration_digest, revision);
    const expected = [`audit-${id}-approved`, `deployment-${id}`, `audit-${id}-succeeded`, `reconcile-${id}`];
    const logged = await events(id, expected);
    for (const event of expected) {
      assert.ok(logged[event], `event ${event}`);
    }
    await shot('activated');

    // The overview shows the new release once its shared observation pass or live stream has
    // seen it; the pass that rendered the page may predate the activation.
    await page.goto(`${origin}/app/`);
    await page.waitForFunction(
      ([selector, want]) => document.querySelector(selector)?.textContent.includes(want),
      ['article.service-card[data-target="shop-production"] [data-live-active]', inst.packages['1.2.3'].slice(0, 12)],
      { timeout: 30000 },
    );
  }, 120000);

  step('7. a rollback with a fresh approval returns the host to its previous release', async () => {
    await page.goto(production);
    const { shown, card } = await approve('data-rollback');
    assert.equal(shown.Action, 'ROLLBACK');
    assert.equal(shown.Previous, firstRelease);
    assert.equal((await card.locator('h3').textContent()).trim(), 'rollback · succeeded');
    assert.equal((await productionHost()).active_release, firstRelease);
    await shot('rolled-back');
  }, 120000);

  step('8. an activation the agent cannot receive fails and leaves production as it was', async () => {
    assert.equal(await stage('1.2.4'), 'Candidate staged');
    const before = (await productionHost()).active_release;
    await inst.hostFault('demo-2', 'vost-receive-v1/exit', '1 receive refused');
    try {
      await page.goto(production);
      const { said } = await approve('data-activate', { ends: 'status' });
      // The status line carries the stored failure at once; the page explains it after a reload.
      assert.notEqual(said, 'Operation completed and reconciled.');
      assert.match(said, /receive refused/);
    } finally {
      await inst.hostFault('demo-2', 'vost-receive-v1/exit', null);
    }
    await page.reload();
    const card = page.locator('#operations li.record-card').first();
    const id = await card.getAttribute('data-operation');
    assert.equal((await card.locator('h3').textContent()).trim(), 'activate · failed');
    assert.equal(await card.locator('dt:text-is("Production") + dd').textContent(), 'Production did not change.');
    assert.equal((await productionHost()).active_release, before);
    const deployment = (await events(id, [`deployment-${id}`]))[`deployment-${id}`];
    assert.ok(JSON.stringify(deployment).includes('confirmed_previous_active'), JSON.stringify(deployment));
    await shot('activation-failed');
  }, 120000);

  step('9. an approval the console refuses is reported at once, not followed until it expires', async () => {
    await page.goto(production);
    // The assertion is spoiled on its way, so the passkey check refuses it and nothing runs.
    await page.route('**/api/operations/finish', (route) => {
      const body = JSON.parse(route.request().postData());
      const signature = body.credential.response.signature;
      body.credential.response.signature = (signature[0] === 'A' ? 'B' : 'A') + signature.slice(1);
      return route.continue({ postData: JSON.stringify(body) });
    });
    const finished = page.waitForResponse((res) => res.url().endsWith('/api/operations/finish'));
    try {
      const started = Date.now();
      const { said } = await approve('data-activate', { ends: 'status' });
      assert.equal(said, 'Approval refused: operation failed or host state changed: operation approval failed');
      assert.ok(Date.now() - started < 15000, 'reported without waiting for the approval window');
    } finally {
      await page.unroute('**/api/operations/finish');
    }
    assert.equal((await finished).status(), 409);
    await page.reload();
    const pending = page.locator('#operations li.record-card').first();
    assert.equal((await pending.locator('h3').textContent()).trim(), 'activate · pending');
    assert.match(await pending.locator('p').first().textContent(), /^Waiting for passkey approval/);
    await shot('approval-refused');
  });

  step('10. a staging policy change needs a passkey; production refuses one', async () => {
    await page.goto(`${origin}/app/targets/shop-staging/`);
    await page.locator('details:has(> summary:text-is("Advanced activation policy")) summary').click();
    await Promise.all([page.waitForEvent('load', { timeout: 30000 }), page.click('[data-policy-change="human_passkey"]')]);
    assert.equal((await facts('#overview')).Approval, 'human_passkey');
    assert.equal(await page.locator('[data-policy-change]').getAttribute('data-policy-change'), 'trusted_ci');
    await shot('policy-changed');

    const refused = await page.evaluate(async () => {
      const res = await fetch('/api/targets/policy/begin', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json',
          'X-CSRF-Token': document.querySelector('meta[name="csrf-token"]').content },
        body: JSON.stringify({ target_id: 'shop-production', activation_policy: 'trusted_ci' }),
      });
      return [res.status, await res.json()];
    });
    assert.deepEqual(refused, [400, { error: 'only explicit non-production targets can change activation policy' }]);
  });

  step('11. a console killed while it checks an activation finishes it after its restart', async () => {
    await page.goto(production);
    assert.equal(await page.locator('.promotion-grid .panel:nth-child(2) h2').textContent(), '1.2.4');
    await page.click('[data-activate]');
    const dialog = page.locator('[data-approval-dialog]');
    await dialog.waitFor({ state: 'visible' });
    const finished = page.waitForResponse((res) => res.url().endsWith('/api/operations/finish'));
    const reloaded = page.waitForEvent('load', { timeout: 90000 });
    await dialog.locator('button[value="continue"]').click();
    const answer = await finished;
    assert.equal(answer.status(), 202);
    const id = (await answer.json()).operation_id;

    // The host changes, then the check that follows hangs: only an observation that finds the
    // new release is slow, so the check before the change is not.
    const release = `sha256-${inst.packages['1.2.4']}`;
    await inst.hostFault('demo-2', 'vost-observe-v1/slow-when-active', `60 ${release}`);
    try {
      const deadline = Date.now() + 90000;
      while (!(await productionHost()).active_release.endsWith(release)) {
        assert.ok(Date.now() < deadline, 'the host did not receive the release');
        await new Promise((r) => setTimeout(r, 100));
      }
      await inst.restartConsole(() => inst.hostFault('demo-2', 'vost-observe-v1/slow-when-active', null));
    } finally {
      await inst.hostFault('demo-2', 'vost-observe-v1/slow-when-active', null);
    }

    // The page kept polling across the restart and reloads once recovery has finished it.
    await reloaded;
    // (The refused operation of step 9 may expire meanwhile and move to the top.)
    const card = page.locator(`#operations li.record-card[data-operation="${id}"]`);
    assert.equal((await card.locator('h3').textContent()).trim(), 'activate · succeeded');
    const { stdout } = await promisify(execFile)('sqlite3', [path.join(inst.state, 'db/console.db'),
      `SELECT summary FROM vc_audit_events WHERE resource_id = '${id}' AND action = 'operation.succeeded'`]);
    assert.equal(stdout.trim(), 'The approved deployment operation reconciled after a Console restart.');
    assert.equal((await events(id))[`deployment-${id}`], undefined, 'recovery writes no deployment event');
    await shot('recovered-after-restart');
    assert.deepEqual(pageErrors, [], 'no script errors');
  }, 240000);
});
