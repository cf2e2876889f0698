// The pieces of the browser scenario: a private console on loopback, nginx terminating TLS
// for https://console.test with a throwaway CA, and Chromium trusting that CA through its own
// NSS database, with WebAuthn answered by CDP virtual authenticators.
//
// The inventory's two hosts are simulated SSH hosts on free ports, so the overview shows live
// state. Every process is started in its own process group and stopped by that group's id
// (the host simulators by their recorded pids), on cleanup and again on process exit, so
// nothing outlives the test run.
import { spawn, execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { promisify } from 'node:util';
import fs from 'node:fs/promises';
import { existsSync, openSync, closeSync, readFileSync, readdirSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../..');
export const host = 'console.test';
export const origin = `https://${host}`;
export const sessionCookie = '__Host-vost_session';

const buildDir = () => path.resolve(here, process.env.VOST_BUILD_DIR || '../../build');

export function consoleBinary() {
  return path.join(buildDir(), 'src/cmd/vost-console');
}

const sshSimBinary = () => path.join(buildDir(), 'tools/ssh-sim/vost-ssh-sim');
const agentSimBinary = () => path.join(buildDir(), 'tools/agent-sim/vost-agent-sim');
const registrySimBinary = () => path.join(buildDir(), 'tools/registry-sim/vost-registry-sim');
const forgeSimBinary = () => path.join(buildDir(), 'tools/forge-sim/vost-forge-sim');

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function writePrivate(file, text) {
  const tmp = `${file}.tmp`;
  await fs.writeFile(tmp, text, { mode: 0o600, flag: 'wx' });
  await fs.chmod(tmp, 0o600);
  await fs.rename(tmp, file);
}

// Processes started here, stopped by process group.
const children = new Set();

function track(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

function signalGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

async function stopChild(child, signal = 'SIGTERM', graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((r) => child.once('exit', r));
  signalGroup(child, signal);
  const done = await Promise.race([exited.then(() => true), sleep(graceMs).then(() => false)]);
  if (!done) {
    signalGroup(child, 'SIGKILL');
    await exited;
  }
}

// Simulated host folders; their simulators run in sessions of their own, so they are stopped
// by the pid each folder records.
const hostFolders = new Set();

function killHosts(base) {
  for (const id of readdirSyncSafe(base)) {
    try {
      const pid = Number(readFileSync(path.join(base, id, 'sim.pid'), 'utf8').trim());
      if (pid > 0) process.kill(pid, 'SIGKILL');
    } catch {
      // not started or already gone
    }
  }
}

function readdirSyncSafe(dir) {
  try {
    return readdirSync(dir);
  } catch {
    return [];
  }
}

process.on('exit', () => {
  for (const child of children) signalGroup(child, 'SIGKILL');
  for (const base of hostFolders) killHosts(base);
});
// A signal would end the process without the exit event.
for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]]) {
  process.once(signal, () => process.exit(code));
}

function startLogged(command, args, logFile, env = process.env) {
  const fd = openSync(logFile, 'a');
  const child = spawn(command, args, { detached: true, stdio: ['ignore', fd, fd], env });
  closeSync(fd);
  return track(child);
}

async function waitFor(what, probe, { timeoutMs = 20000, child, logFile } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    if (child && (child.exitCode !== null || child.signalCode !== null)) {
      throw new Error(`${what}: process exited (${child.exitCode ?? child.signalCode})\n${await tail(logFile)}`);
    }
    try {
      if (await probe()) return;
    } catch (err) {
      last = err;
    }
    await sleep(100);
  }
  throw new Error(`${what}: not ready after ${timeoutMs} ms${last ? ` (${last.message})` : ''}\n${await tail(logFile)}`);
}

export async function tail(file, lines = 30) {
  if (!file) return '';
  try {
    const text = await fs.readFile(file, 'utf8');
    return text.trimEnd().split('\n').slice(-lines).join('\n');
  } catch {
    return '';
  }
}

// A console state folder laid out like the local installation's: private folders, a
// schema-2 configuration and a small inventory, both 0600.
async function makeStateFolders(state) {
  for (const sub of ['', 'db', 'candidates', 'onboarding', 'secrets', 'hosts', 'tokens']) {
    await fs.mkdir(path.join(state, sub), { recursive: true, mode: 0o700 });
    await fs.chmod(path.join(state, sub), 0o700);
  }
  await writePrivate(path.join(state, 'secrets/registry-token'), 'e2e-registry-token\n');
  // A copy of the real agent simulator: onboarding asks it for its version.
  await fs.copyFile(agentSimBinary(), path.join(state, 'vost-agent'));
  await fs.chmod(path.join(state, 'vost-agent'), 0o700);
}

// Two simulated managed hosts on free ports, demo-1 managing shop-staging and demo-2
// shop-production; resolves to the inventory "hosts" list they print.
async function startHosts(base) {
  hostFolders.add(base);
  const { stdout } = await run(path.join(repoRoot, 'tools/ssh-sim/start-hosts'), ['-n', '2', '-dir', base,
    '-prefix', 'demo-', '-name', 'Demo host', '-target', '1:shop-staging:shop-api',
    '-target', '2:shop-production:shop-api', '-sim', sshSimBinary(), '-agent', agentSimBinary()], { timeout: 60000 });
  return JSON.parse(stdout);
}

// True once nginx completes a verified TLS handshake for name on port and forwards a request.
async function tlsAnswers(caFile, name, port, pathname) {
  try {
    const { stdout } = await run('curl', ['-sS', '--max-time', '2', '--cacert', caFile, '-o', '/dev/null',
      '-w', '%{http_code}', '--resolve', `${name}:${port}:127.0.0.1`, `https://${name}:${port}${pathname}`]);
    return stdout !== '000';
  } catch {
    return false;
  }
}

// forge, when given, adds the repository source "shop-repo" on the simulated forge and the
// approved build profile "go-service".
async function writeConfiguration(state, port, hosts, registryURL, forge) {
  const targets = [];
  for (const [i, environment, policy] of [[1, 'staging', 'trusted_ci'], [2, 'production', 'human_passkey']]) {
    const id = `demo-${i}`;
    targets.push({
      id: `shop-${environment}`, host_id: id, service: 'shop-api', environment, package_source_id: 'shop',
      activation_policy: policy, package: 'shop-api', artifact_pattern: 'shop-api-{version}.tar.gz',
      manifest_name: 'manifest.json', configuration_policy: 'shop-api',
    });
  }
  const inventory = {
    schema_version: 2,
    package_sources: [{
      id: 'shop', base_url: registryURL, token_file: path.join(state, 'secrets/registry-token'),
      owner: 'demo', repository: 'shop',
    }],
    ...(forge ? { build_profiles: [forge.profile] } : {}),
    configuration_policies: [{
      id: 'shop-api',
      environment: [
        { key: 'LOG_LEVEL', type: 'string', required: true, allowed_values: ['debug', 'info', 'warn'] },
        { key: 'WORKERS', type: 'integer', required: false },
      ],
      secret_references: ['database-url'],
    }],
    hosts,
    targets,
  };
  if (forge) {
    inventory.package_sources.push({
      id: 'shop-repo', base_url: forge.url, token_file: path.join(state, 'secrets/registry-token'),
      forge_token_file: forge.tokenFile, owner: 'demo', repository: 'shop',
    });
  }
  await writePrivate(path.join(state, 'inventory.json'), JSON.stringify(inventory) + '\n');

  const config = {
    schema_version: 2, listen: `127.0.0.1:${port}`, listen_scope: 'loopback',
    origin, rp_id: host,
    database: path.join(state, 'db/console.db'), candidate_root: path.join(state, 'candidates'),
    onboarding_root: path.join(state, 'onboarding'), vost_binary: path.join(state, 'vost-agent'),
    inventory: path.join(state, 'inventory.json'), session_cookie: sessionCookie,
  };
  const configFile = path.join(state, 'server.json');
  await writePrivate(configFile, JSON.stringify(config) + '\n');
  return configFile;
}

// The NSS database Chromium reads under HOME, trusting only the throwaway CA.
async function makeTrustStore(home, caFile) {
  const db = path.join(home, '.pki/nssdb');
  await fs.mkdir(db, { recursive: true, mode: 0o700 });
  await run('certutil', ['-d', `sql:${db}`, '-N', '--empty-password']);
  await run('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'test-ca', '-i', caFile]);
}

export class Installation {
  constructor() {
    this.closers = [];
  }

  // forge: also a simulated forge holding demo/shop, for the builds page (off by default: it
  // costs every other scenario a simulator and an nginx).
  static async start({ forge = false } = {}) {
    const inst = new Installation();
    try {
      await inst.#start(forge);
    } catch (err) {
      await inst.close();
      throw err;
    }
    return inst;
  }

  async #start(withForge) {
    this.binary = consoleBinary();
    if (!existsSync(this.binary)) {
      throw new Error(`console binary not found at ${this.binary}: build vost-console and set VOST_BUILD_DIR`);
    }
    this.dir = await fs.mkdtemp(path.join(os.tmpdir(), 'vost-e2e-'));
    await fs.chmod(this.dir, 0o700);
    this.state = path.join(this.dir, 'state');
    this.consoleLog = path.join(this.dir, 'console.log');
    this.proxyLog = path.join(this.dir, 'tls-proxy.log');

    await makeStateFolders(this.state);
    for (const binary of [sshSimBinary(), agentSimBinary()]) {
      if (!existsSync(binary)) throw new Error(`${binary} not found: build vost-ssh-sim and vost-agent-sim`);
    }
    this.hostsDir = path.join(this.state, 'hosts');
    this.hosts = await startHosts(this.hostsDir);
    await this.#startRegistry();
    this.trustedCAs = this.registryCA;
    const forge = withForge ? await this.#startForge() : undefined;
    // Taken only now: the simulators above bind ports of their own, which could land on it.
    this.consolePort = await freePort();
    this.configFile = await writeConfiguration(this.state, this.consolePort, this.hosts, this.registryURL, forge);
    this.consoleURL = `http://127.0.0.1:${this.consolePort}`;
    await this.#startConsole();

    // The origin carries no port: nginx takes a free one and the browser maps the name to it.
    this.proxyPort = await freePort();
    const tlsDir = path.join(this.dir, 'tls');
    this.proxy = startLogged('bash', [path.join(repoRoot, 'tools/tls-proxy/start'), '-dir', tlsDir,
      '-upstream', `127.0.0.1:${this.consolePort}`, '-host', host, '-port', String(this.proxyPort), '-foreground'],
    this.proxyLog);
    this.caFile = path.join(tlsDir, 'ca.crt');
    await waitFor('nginx', () => this.#proxyAnswers(), { child: this.proxy, logFile: this.proxyLog });

    this.home = path.join(this.dir, 'home');
    await makeTrustStore(this.home, this.caFile);
  }

  async #startConsole() {
    this.console = startLogged(this.binary, ['server', '-config', this.configFile], this.consoleLog,
      { ...process.env, SSL_CERT_FILE: this.trustedCAs });
    await waitFor('console', async () => (await fetch(`${this.consoleURL}/healthz`)).ok,
      { child: this.console, logFile: this.consoleLog });
  }

  // Kills the console outright (SIGKILL: no shutdown of any kind), runs whileDown, and starts
  // it again on the same files and port.
  async restartConsole(whileDown = async () => {}) {
    await stopChild(this.console, 'SIGKILL');
    await whileDown();
    await this.#startConsole();
  }

  // Rewrites the inventory (change receives it parsed), sends the console SIGHUP and waits
  // for its log to report that the inventory was reloaded.
  async reloadInventory(change) {
    const file = path.join(this.state, 'inventory.json');
    const inventory = JSON.parse(await fs.readFile(file, 'utf8'));
    change(inventory);
    await writePrivate(file, JSON.stringify(inventory) + '\n');
    const seen = (await fs.readFile(this.consoleLog, 'utf8')).length;
    process.kill(this.console.pid, 'SIGHUP');
    await waitFor('inventory reload', async () => {
      const added = (await fs.readFile(this.consoleLog, 'utf8')).slice(seen);
      if (added.includes('inventory reload refused')) throw new Error(added);
      return added.includes('"msg":"inventory reloaded"');
    }, { child: this.console, logFile: this.consoleLog });
  }

  async #proxyAnswers() {
    return tlsAnswers(this.caFile, host, this.proxyPort, '/healthz');
  }

  // The package registry of the demo source: tools/registry-sim behind a TLS proxy of its own
  // on https://localhost:<port>, whose CA the console trusts through SSL_CERT_FILE. It holds
  // shop-api 1.2.3 and 1.2.4; `packages` maps each version to its artifact digest.
  async #startRegistry() {
    const dir = path.join(this.dir, 'registry');
    const { stdout } = await run('bash', [path.join(repoRoot, 'tools/registry-sim/start'), '-dir', dir,
      '-token-file', path.join(this.state, 'secrets/registry-token'), '-sim', registrySimBinary()], { timeout: 30000 });
    this.closers.push(() => run('bash', [path.join(repoRoot, 'tools/registry-sim/stop'), '-dir', dir]));
    this.packages = {};
    for (const version of ['1.2.3', '1.2.4']) {
      const work = path.join(dir, `build-${version}`);
      await fs.mkdir(path.join(work, `shop-api-${version}`), { recursive: true });
      await fs.writeFile(path.join(work, `shop-api-${version}/VERSION`), `shop-api ${version}\n`);
      await run('tar', ['-C', work, '-czf', path.join(work, 'shop-api.tar.gz'), `shop-api-${version}`]);
      const published = await run(registrySimBinary(), ['publish', '-packages', path.join(dir, 'packages'),
        '-owner', 'demo', '-repository', 'shop', '-package', 'shop-api', '-version', version, '-service', 'shop-api',
        '-artifact', path.join(work, 'shop-api.tar.gz'), '-filename', `shop-api-${version}.tar.gz`]);
      this.packages[version] = published.stdout.trim().match(/[0-9a-f]{64}/)[0];
    }
    const tlsDir = path.join(dir, 'tls');
    const port = await freePort();
    const log = path.join(this.dir, 'registry-proxy.log');
    const proxy = startLogged('bash', [path.join(repoRoot, 'tools/tls-proxy/start'), '-dir', tlsDir,
      '-upstream', `127.0.0.1:${stdout.trim()}`, '-host', 'localhost', '-port', String(port), '-foreground'], log);
    this.closers.push(() => stopChild(proxy, 'SIGQUIT'));
    this.registryCA = path.join(tlsDir, 'ca.crt');
    this.registryURL = `https://localhost:${port}`;
    await waitFor('registry proxy', () => tlsAnswers(this.registryCA, 'localhost', port, '/'), { child: proxy, logFile: log });
  }

  // The simulated forge (tools/forge-sim) with demo/shop committed on main: a Go module at the
  // root and in services/api, and a Dockerfile. The console trusts its CA beside the
  // registry's through one bundle. Resolves to what the inventory needs.
  async #startForge() {
    const dir = path.join(this.dir, 'forge');
    const port = await freePort();
    await run('bash', [path.join(repoRoot, 'tools/forge-sim/start'), '-dir', dir, '-port', String(port),
      '-sim', forgeSimBinary()], { timeout: 30000 });
    this.closers.push(() => run('bash', [path.join(repoRoot, 'tools/forge-sim/stop'), '-dir', dir]));
    const src = path.join(dir, 'src');
    for (const [file, text] of [['go.mod', 'module shop\n'], ['services/api/go.mod', 'module shop/api\n'],
      ['Dockerfile', 'FROM scratch\n']]) {
      await fs.mkdir(path.dirname(path.join(src, file)), { recursive: true });
      await fs.writeFile(path.join(src, file), text);
    }
    await run('bash', [path.join(repoRoot, 'tools/forge-sim/new-repo'), '-dir', dir, '-owner', 'demo', '-repo', 'shop',
      '-from', src], { timeout: 30000 });
    const profile = '{"worker_labels":["linux"]}\n';
    const profileFile = path.join(this.state, 'go-service-profile.json');
    await writePrivate(profileFile, profile);
    this.trustedCAs = path.join(this.dir, 'trusted-cas.pem');
    await fs.writeFile(this.trustedCAs, (await fs.readFile(this.registryCA, 'utf8'))
      + (await fs.readFile(path.join(dir, 'tls/ca.crt'), 'utf8')));
    return {
      url: `https://forge.localhost:${port}`,
      tokenFile: path.join(dir, 'token'),
      profile: { id: 'go-service', path: profileFile, sha256: createHash('sha256').update(profile).digest('hex') },
    };
  }

  // Runs the console binary once with the given arguments; resolves to its exit code and output.
  async command(args, env = process.env) {
    return new Promise((resolve) => {
      const child = track(spawn(this.binary, args, { detached: true, stdio: ['ignore', 'pipe', 'pipe'], env }));
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => { stdout += d; });
      child.stderr.on('data', (d) => { stderr += d; });
      const timer = setTimeout(() => signalGroup(child, 'SIGKILL'), 30000);
      child.on('close', (code, signal) => {
        clearTimeout(timer);
        resolve({ code: code ?? signal, stdout, stderr });
      });
    });
  }

  // CI's way in: a TLS proxy of its own for https://localhost:<port> in front of the console,
  // since only the browser maps console.test to the main proxy. Stopped with the installation.
  async machineProxy() {
    const dir = path.join(this.dir, 'ci-tls');
    const port = await freePort();
    const log = path.join(this.dir, 'ci-proxy.log');
    const proxy = startLogged('bash', [path.join(repoRoot, 'tools/tls-proxy/start'), '-dir', dir,
      '-upstream', `127.0.0.1:${this.consolePort}`, '-host', 'localhost', '-port', String(port), '-foreground'], log);
    this.closers.push(() => stopChild(proxy, 'SIGQUIT'));
    const caFile = path.join(dir, 'ca.crt');
    await waitFor('CI proxy', () => tlsAnswers(caFile, 'localhost', port, '/healthz'), { child: proxy, logFile: log });
    return { origin: `https://localhost:${port}`, caFile };
  }

  // One more simulated host beside the inventory's, stopped with them: a machine not yet
  // managed. Resolves to its folder (host key, authorized_keys/) and its port.
  async startNewHost(id, targets) {
    const dir = path.join(this.hostsDir, id);
    const args = ['-dir', dir, '-id', id, '-sim', sshSimBinary(), '-agent', agentSimBinary()];
    for (const target of targets) args.push('-target', target);
    const { stdout } = await run(path.join(repoRoot, 'tools/ssh-sim/start-host'), args, { timeout: 60000 });
    return { dir, port: JSON.parse(stdout).observe.port };
  }

  // The agent simulator's state folder of a simulated host.
  hostState(hostId) {
    return path.join(this.hostsDir, hostId, 'state');
  }

  // Sets (value given) or clears (value null) a fault on a simulated host.
  async hostFault(hostId, name, value) {
    const args = value == null ? ['fault', '-clear', name] : ['fault', name, value];
    await run(agentSimBinary(), ['-state', this.hostState(hostId), ...args], { timeout: 10000 });
  }

  // A plain HTTP request straight to the console, behind the proxy's back.
  async direct(pathname, { cookie, method = 'GET' } = {}) {
    const headers = cookie ? { cookie: `${sessionCookie}=${cookie}` } : {};
    const res = await fetch(`${this.consoleURL}${pathname}`, { method, headers, redirect: 'manual' });
    return { status: res.status, location: res.headers.get('location'), body: await res.text() };
  }

  async launchBrowser(chromium) {
    const browser = await chromium.launch({
      executablePath: process.env.VOST_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      chromiumSandbox: false,
      env: { ...process.env, HOME: this.home },
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync',
        `--host-resolver-rules=MAP ${host} 127.0.0.1:${this.proxyPort}, MAP * ~NOTFOUND`],
    });
    this.closers.push(() => browser.close());
    return browser;
  }

  async logs() {
    return `--- console (last lines)\n${await tail(this.consoleLog)}\n--- nginx\n${await tail(this.proxyLog)}`
      + `\n${await tail(path.join(this.dir, 'tls/logs/error.log'))}`;
  }

  async close({ keep = false } = {}) {
    for (const closer of this.closers.reverse()) {
      try {
        await closer();
      } catch {
        // best effort: the process groups below are stopped regardless
      }
    }
    this.closers = [];
    if (this.proxy) await stopChild(this.proxy, 'SIGQUIT');
    if (this.console) await stopChild(this.console, 'SIGTERM');
    if (this.hostsDir) {
      try {
        await run(path.join(repoRoot, 'tools/ssh-sim/stop-hosts'), [this.hostsDir], { timeout: 30000 });
      } catch {
        killHosts(this.hostsDir);
      }
      hostFolders.delete(this.hostsDir);
    }
    if (this.dir && !keep) await fs.rm(this.dir, { recursive: true, force: true });
  }
}

export const desktop = { width: 1440, height: 900 };
export const phone = { width: 390, height: 844 };

// A scenario's browser: a fresh installation (options go to Installation.start), Chromium
// trusting it, one dark page at desktop width that collects page and console errors, passkey
// devices, and shot(name), which takes one picture of the whole page at desktop width and one
// at 390 px into folder (the window grows to the page's height, measured again for the taller
// narrow layout), and finish.
export async function openScenario(folder, chromium, options = {}) {
  await fs.rm(folder, { recursive: true, force: true });
  await fs.mkdir(folder, { recursive: true });
  const inst = await Installation.start(options);
  try {
    const browser = await inst.launchBrowser(chromium);
    const context = await browser.newContext({ viewport: desktop, colorScheme: 'dark' });
    const page = await context.newPage();
    page.setDefaultTimeout(20000);
    const pageErrors = [];
    const consoleErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    page.on('console', (msg) => {
      if (msg.type() === 'error') consoleErrors.push(`${msg.text()} [${msg.location().url}]`);
    });
    const devices = await Devices.attach(page);
    let shots = 0;
    const shot = async (name) => {
      shots += 1;
      for (const [label, size] of [['desktop', desktop], ['390', phone]]) {
        await page.setViewportSize(size);
        await page.evaluate(() => window.scrollTo(0, 0));
        const height = await page.evaluate(() => document.documentElement.scrollHeight);
        if (height > size.height) await page.setViewportSize({ width: size.width, height });
        await page.screenshot({ path: path.join(folder, `${String(shots).padStart(2, '0')}-${name}-${label}.png`) });
      }
      await page.setViewportSize(desktop);
    };
    // For the after hook: reports console errors, keeps a broken run's folder for inspection.
    const finish = async (broken) => {
      if (consoleErrors.length) console.log(`browser console errors:\n  ${consoleErrors.join('\n  ')}`);
      if (broken) console.log(`kept for inspection: ${inst.dir}`);
      await inst.close({ keep: broken });
    };
    return { inst, page, devices, pageErrors, consoleErrors, shot, finish };
  } catch (err) {
    await inst.close();
    throw err;
  }
}

// The first operator: bootstrapped by the admin command, enrolled on the first device,
// signed in, and given a second passkey on the second device (approvals need two).
export async function enrollOperator(inst, page, devices, displayName, [first, second] = ['laptop', 'phone']) {
  const tokenFile = path.join(inst.state, 'tokens', 'enrollment-token');
  const res = await inst.command(['admin', 'bootstrap', '-config', inst.configFile, '-username', 'operator',
    '-email', 'operator@console.test', '-display-name', displayName, '-out', tokenFile]);
  assert.equal(res.code, 0, `admin bootstrap failed: ${res.stderr.trim()}`);
  const token = (await fs.readFile(tokenFile, 'utf8')).trim();
  await page.goto(`${origin}/enroll/`);
  await devices.use(first);
  await page.fill('[data-enrollment-token]', token);
  await page.fill('[data-passkey-label]', `${first} passkey`);
  await page.click('[data-passkey-enroll]');
  await statusReads(page, 'Passkey enrolled. You can now sign in.');
  await page.goto(`${origin}/login/`);
  await page.click('[data-passkey-login]');
  await page.waitForURL(`${origin}/app/`);
  await page.goto(`${origin}/account/passkeys/`);
  await devices.use(second);
  await page.fill('[data-passkey-label]', `${second} passkey`);
  await page.click('[data-passkey-add]');
  await statusReads(page, 'Passkey enrolled.');
}

// Passkey devices: each one a CDP virtual authenticator. Only one is attached at a time, as
// when an operator holds one security key or phone at hand; the credentials a device made
// are kept (private keys included) so the same device can be attached again later.
export class Devices {
  constructor(cdp) {
    this.cdp = cdp;
    this.held = new Map();
    this.current = null;
    this.currentName = null;
  }

  static async attach(page) {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('WebAuthn.enable', { enableUI: false });
    return new Devices(cdp);
  }

  // Attaches the named device: a fresh one on first use, else one holding its credentials.
  async use(name) {
    await this.#detach();
    const { authenticatorId } = await this.cdp.send('WebAuthn.addVirtualAuthenticator', {
      options: {
        protocol: 'ctap2', transport: 'internal', hasResidentKey: true, hasUserVerification: true,
        isUserVerified: true, automaticPresenceSimulation: true,
      },
    });
    for (const credential of this.held.get(name) ?? []) {
      await this.cdp.send('WebAuthn.addCredential', { authenticatorId, credential });
    }
    this.current = authenticatorId;
    this.currentName = name;
  }

  async credentials() {
    const { credentials } = await this.cdp.send('WebAuthn.getCredentials', { authenticatorId: this.current });
    return credentials;
  }

  async #detach() {
    if (!this.current) return;
    this.held.set(this.currentName, await this.credentials());
    await this.cdp.send('WebAuthn.removeVirtualAuthenticator', { authenticatorId: this.current });
    this.current = null;
    this.currentName = null;
  }
}

// Waits for the page's status line to read `expected`. Progress texts end in "…"; any other
// text is the action's final word, so a different one fails at once with what it said.
export async function statusReads(page, expected, timeoutMs = 20000) {
  const status = page.locator('[data-passkey-status]').first();
  const deadline = Date.now() + timeoutMs;
  let text = '';
  while (Date.now() < deadline) {
    text = (await status.textContent())?.trim() ?? '';
    if (text === expected) return;
    if (text !== '' && !text.endsWith('…')) break;
    await page.waitForTimeout(100);
  }
  assert.fail(`status line reads ${JSON.stringify(text)}, expected ${JSON.stringify(expected)}`);
}

// The steps of one scenario, each needing the one before: after a failure the rest are
// reported as not run. onFailure(err) runs for the failing step (a picture, the logs).
export class Steps {
  constructor(onFailure) {
    this.onFailure = onFailure;
    this.broken = false;
  }

  step(name, fn, timeout = 60000) {
    it(name, { timeout }, async (t) => {
      if (this.broken) {
        t.skip('an earlier step failed');
        return;
      }
      try {
        await fn(t);
      } catch (err) {
        this.broken = true;
        await this.onFailure(err);
        throw err;
      }
    });
  }
}

// The frame of a scenario, called inside its describe(): the scenario opened before the steps
// (screenshots into the folder named name beside the tests; options go to openScenario) and
// finished after them, and steps whose failure takes a picture and appends the logs. The
// returned object gains inst, page, devices, shot, pageErrors and consoleErrors once open.
export function useScenario(name, chromium, options = {}) {
  const s = {};
  const steps = new Steps(async (err) => {
    if (s.page) await s.shot('failure').catch(() => {});
    if (s.inst) err.message += `\n${await s.inst.logs()}`;
  });
  before(async () => {
    Object.assign(s, await openScenario(path.join(here, name), chromium, options));
  });
  after(async () => {
    await s.finish?.(steps.broken);
  });
  s.step = (title, fn, timeout) => steps.step(title, fn, timeout);
  return s;
}
