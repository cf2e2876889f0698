// The health page in a real browser over TLS: with one simulated host failing every
// observation and one operation left executing for 25 minutes, an on-call operator sees both
// as failing lines, the rest as ok, and the sparklines drawn by the server. Pictured at
// desktop width and 390 px; no script, no console errors.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { promisify } from 'node:util';
import { chromium } from 'playwright-core';
import { origin, useScenario, enrollOperator } from './harness.mjs';

const run = promisify(execFile);

// The page's lines by section title: [status, subject, detail].
async function healthLines(page) {
  return page.locator('main section.panel').evaluateAll((sections) => Object.fromEntries(sections
    .filter((s) => s.querySelector('.health-lines'))
    .map((s) => [s.querySelector('h2').textContent.trim(), [...s.querySelectorAll('.health-line')].map((li) => [
      li.dataset.healthStatus,
      li.querySelector('.health-subject').textContent.trim(),
      li.querySelector('.health-detail').textContent.trim(),
    ])])));
}

describe('the health page at a glance', { timeout: 240000 }, () => {
  const s = useScenario('screenshots-health', chromium);

  s.step('an operator signs in and finds the page in the navigation', async () => {
    await enrollOperator(s.inst, s.page, s.devices, 'On-call Operator');
    await s.page.click('nav a[href="/app/health/"]');
    await s.page.waitForURL(`${origin}/app/health/`);
    assert.equal(await s.page.locator('h1').textContent(), 'Health');
  });

  s.step('one host down and one operation executing read as failing', async () => {
    const { page, inst } = s;
    // demo-2's agent fails every command from now on; an activation of shop-staging is left
    // executing since 25 minutes ago, as a console killed mid-change leaves it (its payload
    // is not one recovery can act on, so it stays).
    await inst.hostFault('demo-2', 'exit', '1 agent unavailable');
    const started = Math.floor(Date.now() / 1000) - 25 * 60;
    const digest = 'a'.repeat(64);
    await run('sqlite3', [path.join(inst.state, 'db/console.db'),
      'INSERT INTO vc_operations (id, operator_id, action, target_id, environment, host, service, digest, '
      + "configuration_digest, status, failure, payload_json, created_at, expires_at, updated_at) VALUES ('op-stuck', "
      + `'operator', 'activate', 'shop-staging', 'staging', 'demo-1', 'shop-api', '${digest}', '', 'executing', '', `
      + `'{}', ${started - 60}, ${started + 3600}, ${started})`]);

    // The host watch observes every 15 seconds: reload until its pass has seen the failure.
    let lines;
    for (const end = Date.now() + 60000; Date.now() < end;) {
      await page.goto(`${origin}/app/health/`);
      lines = await healthLines(page);
      if (lines.Hosts.some(([status, subject]) => subject === 'shop-production on demo-2' && status !== 'ok')) break;
      await page.waitForTimeout(500);
    }
    const down = lines.Hosts.find(([, subject]) => subject === 'shop-production on demo-2');
    assert.equal(down[0], 'warning', JSON.stringify(lines.Hosts));
    assert.match(down[2], /^down for \d+ s, last observed \d+ s ago$/);
    const up = lines.Hosts.find(([, subject]) => subject === 'shop-staging on demo-1');
    assert.equal(up[0], 'ok');
    assert.match(up[2], /^up, last observed \d+ s ago$/);

    assert.deepEqual(lines['Executing operations'], [['failing', 'activate on shop-staging', 'executing for 25 min']]);
    assert.equal(await page.locator('.health-subject a[href="/app/targets/shop-staging/"]').count(), 2);
    assert.equal(await page.locator('[data-health-overall]').getAttribute('data-health-overall'), 'failing');
    assert.deepEqual(lines['Event export'], [['ok', 'Export', 'not configured']]);
    assert.equal(lines.Builds[0][1], 'Build queue');
    assert.equal(await page.locator('figure.health-spark').count(), 4);
    assert.equal(await page.locator('script').count(), 0);
    await s.shot('host-down-operation-stuck');

    // At 390 px every line still fits the width.
    await page.setViewportSize({ width: 390, height: 844 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
    assert.equal(overflow, 0);
    assert.deepEqual(s.pageErrors, []);
    assert.deepEqual(s.consoleErrors, []);
  }, 120000);
});
