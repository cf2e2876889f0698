// The local installation's run command: started as a newcomer starts it, then stopped by a
// signal to its own process. Nothing it started may outlive it, and its ports come free.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort, repoRoot } from './harness.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, probe, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await probe()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

// Every process whose command line names the state folder.
function processesUsing(folder) {
  const found = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      const cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8').replaceAll('\0', ' ');
      if (cmdline.includes(folder)) found.push(`${pid}: ${cmdline.slice(0, 160)}`);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const listening = (port) =>
  new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`run-local stops everything it started on ${signal} to its own process`, { timeout: 240000 }, async () => {
    const state = mkdtempSync(path.join(os.tmpdir(), 'vost-run-local-'));
    const ports = {
      VOST_PORT: await freePort(),
      VOST_TLS_PORT: await freePort(),
      VOST_FORGE_PORT: await freePort(),
      VOST_COLLECTOR_PORT: await freePort(),
    };
    // The simulated hosts take the two ports after the base.
    const hostsBase = 20000 + Math.floor(Math.random() * 9000);
    const env = { ...process.env, VOST_STATE: state, VOST_HOSTS_PORT_BASE: String(hostsBase) };
    for (const [k, v] of Object.entries(ports)) env[k] = String(v);
    let output = '';
    // Its own process group, as a terminal would give it; the signal goes to the script alone.
    const child = spawn('bash', [path.join(repoRoot, 'scripts/run-local'), '--no-build'], {
      env,
      detached: true,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const exited = new Promise((r) => child.once('exit', (code, sig) => r({ code, sig })));
    try {
      await until('the console to serve', () => output.includes('Stop:') || child.exitCode !== null, 180000);
      assert.match(output, /Open: +https:\/\/console\.test\/enroll\//, output);
      assert.ok(await listening(ports.VOST_PORT), 'the console listens');
      assert.ok(processesUsing(state).length > 0);

      process.kill(child.pid, signal);
      const { code } = await Promise.race([exited, sleep(60000).then(() => ({ code: 'still running' }))]);
      assert.equal(code, signal === 'SIGTERM' ? 143 : 130, output);
      assert.match(output, /vost-console: stopped the console/);
      assert.doesNotMatch(output, /No such file or directory/);
      await until('the installation to end', () => processesUsing(state).length === 0, 30000).catch(() => {
        assert.deepEqual(processesUsing(state), []);
      });
      for (const port of [...Object.values(ports), hostsBase + 1, hostsBase + 2])
        assert.equal(await listening(port), false, `port ${port} is free`);
    } finally {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // ended
      }
      for (const line of processesUsing(state)) {
        try {
          process.kill(Number(line.split(':')[0]), 'SIGKILL');
        } catch {
          // ended
        }
      }
      rmSync(state, { recursive: true, force: true });
    }
  });
}
