// Repository onboarding in a real browser over TLS: a signed-in operator picks the forge
// repository and the approved build profile on the builds page, and the console shows the
// contract it drafted from the simulated forge's tree, changing nothing. Pictured at desktop
// width and 390 px.
import { describe } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { origin, useScenario, enrollOperator } from './harness.mjs';

describe('a repository contract drafted on the builds page', { timeout: 240000 }, () => {
  const s = useScenario('screenshots-builds', chromium, { forge: true });

  s.step('an operator signs in', async () => {
    await enrollOperator(s.inst, s.page, s.devices, 'Build Operator');
  });

  s.step('drafts the contract of the forge repository for review', async () => {
    const { page } = s;
    await page.goto(`${origin}/app/builds/`);
    assert.equal(await page.locator('h1').textContent(), 'Builds');
    assert.equal(await page.locator('.build-list').count(), 0);
    await page.selectOption('select[name="source_id"]', 'shop-repo');
    await page.selectOption('select[name="profile_id"]', 'go-service');
    await Promise.all([page.waitForEvent('load'), page.click('button:has-text("Detect and prepare contract")')]);

    assert.equal(await page.locator('p.notice[role="status"]').textContent(),
      'Review and commit this generated contract yourself; Vost made no repository changes.');
    const review = page.locator('.review-output');
    assert.equal(await review.locator('p').textContent(),
      'Languages: Go. Modules: ., services/api. A Dockerfile was detected.');
    const draft = JSON.parse(await review.locator('pre').textContent());
    assert.deepEqual(draft.modules, [{ name: 'root', path: '.' }, { name: 'api', path: 'services/api' }]);
    assert.equal(draft.profile.id, 'go-service');
    assert.equal(draft.project, 'shop');
    await s.shot('contract-drafted');
    assert.deepEqual(s.pageErrors, []);
  });
});
