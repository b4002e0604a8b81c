// tarvex-local with the real peers: the Codex CLI run by codex mode, and
// Claude Code running channel mode as its MCP server, both installed pinned
// from package.json and pointed at stand-ins of their model services. run.sh
// starts this inside a network namespace that has loopback alone, so nothing
// here can reach beyond the machine.
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import {test} from 'node:test';
import {fileURLToPath} from 'node:url';

import {ModelServices} from './models.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const build = process.env.TARVEX_BUILD_DIR ?? path.join(here, '../../build');
const tarvexLocal = path.join(build, 'tarvex-local');
const devroom = path.join(build, 'tarvex-devroom');
// The pinned peers, or those of TARVEX_PEERS_DIR (tests/real-peers/newest.sh
// puts the registry's newest there).
const peers = process.env.TARVEX_PEERS_DIR || here;
const codexBin = path.join(peers, 'node_modules/.bin/codex');
const claudeBin = path.join(peers, 'node_modules/.bin/claude');
const token = 'peers-token';
const waitLimit = 60_000;
const repo = path.join(here, '../..');

// Every process started here, ended when the test ends.
const children = new Set();
function start(command, args, options) {
  const child = spawn(command, args, {stdio: ['pipe', 'pipe', 'pipe'], ...options});
  children.add(child);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => {
    children.delete(child);
    resolve({code, signal});
  }));
  child.stderrText = '';
  child.stderr.on('data', (chunk) => { child.stderrText += chunk; });
  return child;
}
// Every folder made here, removed when the test ends.
const folders = [];
function tempDir(name) {
  folders.push(fs.mkdtempSync(path.join(os.tmpdir(), `tarvex-peers-${name}-`)));
  return folders.at(-1);
}

async function endAll() {
  const ending = [...children].map((child) => child.exited);
  for (const child of children) child.kill('SIGKILL');
  await Promise.all(ending);
  for (const folder of folders.splice(0)) fs.rmSync(folder, {recursive: true, force: true});
}

function withTimeout(promise, what, ms = waitLimit) {
  let timer;
  const limit = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// The development room, driven through its console; its log is read line by
// line, each line matched by at most one wait.
class DevRoom {
  static async open(joinToken = token) {
    const room = new DevRoom();
    room.child = start(devroom, ['--port', '0', '--room', 'demo', '--join-token', joinToken]);
    room.lines = [];
    room.waiters = [];
    readline.createInterface({input: room.child.stdout}).on('line', (line) => room.onLine(line));
    const first = await room.waitFor('listening on');
    room.url = /ws:\/\/\S+\/v1\/connect/.exec(first)[0];
    return room;
  }
  onLine(line) {
    const waiter = this.waiters.find((w) => line.includes(w.needle));
    if (waiter) {
      this.waiters.splice(this.waiters.indexOf(waiter), 1);
      waiter.resolve(line);
    } else {
      this.lines.push(line);
    }
  }
  waitFor(needle) {
    const index = this.lines.findIndex((line) => line.includes(needle));
    if (index >= 0) return Promise.resolve(this.lines.splice(index, 1)[0]);
    return withTimeout(new Promise((resolve) => this.waiters.push({needle, resolve})), `room log: ${needle}`);
  }
  say(command) {
    this.child.stdin.write(command + '\n');
  }
  log() {
    return this.lines.join('\n');
  }
}

test('codex mode works mentions, tasks and reviews with the real Codex', {timeout: 240_000}, async (t) => {
  t.after(endAll);
  const reviews = new Map();
  let release = () => {};
  const models = new ModelServices({
    codex(prompt, body) {
      const task = /\nTask: (\S+)/.exec(prompt)?.[1];
      if (prompt.includes('Your FIRST LINE must be exactly APPROVE or CHANGES.')) {
        reviews.set(task, (reviews.get(task) ?? 0) + 1);
        // Asked for the verdict's shape, answer in it; the approval comes as
        // plain text, which the first-line rule still reads.
        if (prompt.includes('[changes once]') && reviews.get(task) === 1) {
          return body.text?.format?.type === 'json_schema'
            ? JSON.stringify({verdict: 'CHANGES', summary: 'Please add a test for an empty name.'})
            : 'no schema was asked for';
        }
        return 'APPROVE\nThe change does what the task asks.';
      }
      if (prompt.includes('[model fails]')) return {status: 400, message: 'exceeded retry limit, last status: 429'};
      // Held until the test lets it go: Codex works on while the room moves.
      if (prompt.includes('[slow]')) return new Promise((resolve) => { release = () => resolve('Done, too late.'); });
      // Work sent back edits the project from the resumed thread: the
      // sandbox must still let it write.
      if (prompt.includes('Complete the assigned work.') && prompt.includes('Tarvex changes_requested') &&
          task === 'task-2' && body.input?.at(-1)?.type !== 'function_call_output') {
        return {command: 'echo changed > resumed-edit.txt'};
      }
      if (prompt.includes('Complete the assigned work.')) return `Done with ${task}: README updated.`;
      return 'Codex here: nothing in progress.';
    },
    claude: () => ({type: 'text', text: 'unused'}),
  });
  await models.start();
  t.after(() => models.stop());
  const codexHome = tempDir('codex-home');
  fs.writeFileSync(path.join(codexHome, 'config.toml'), [
    'model = "stand-in-model"',
    'model_provider = "standin"',
    '',
    '[model_providers.standin]',
    'name = "Stand-in"',
    `base_url = "${models.url}/v1"`,
    'env_key = "STANDIN_API_KEY"',
    'wire_api = "responses"',
    '',
    '[analytics]',
    'enabled = false',
    '',
    '[features]',
    'plugins = false',
    '',
    // The sandbox protects .git and the like in every folder Codex may write
    // by mounting over them, and makes the mount points where they are
    // missing: kept out of the shared temporary folder, where other tests
    // look for repositories.
    '[sandbox_workspace_write]',
    'exclude_slash_tmp = true',
    'exclude_tmpdir_env_var = true',
    '',
  ].join('\n'));
  // Codex works only inside a Git repository.
  const project = tempDir('project');
  assert.equal(spawnSync('git', ['init', '-q', project]).status, 0);

  const room = await DevRoom.open();
  const env = {...process.env, HOME: tempDir('home'), CODEX_HOME: codexHome, STANDIN_API_KEY: 'stand-in-key', TARVEX_JOIN_TOKEN: token};
  const agent = (name, instance) => start(tarvexLocal, [
    'codex', '--server', room.url, '--room', 'demo', '--name', name, '--instance-id', instance,
    '--command', codexBin, '--workdir', project, '--timeout', '2m',
  ], {env});
  const coder = agent('Codex', 'codex-a');
  const reviewer = agent('Reviewer', 'reviewer-b');
  await room.waitFor('Codex joined as agent-codex-a');
  await room.waitFor('Reviewer joined as agent-reviewer-b');

  room.say('say @Codex what are you working on?');
  await room.waitFor('[demo] Codex: Codex here: nothing in progress.');

  room.say('task Codex --review Reviewer Add a greeting to the README');
  await room.waitFor('task-1 start by Codex');
  await room.waitFor('[demo] Codex: Done with task-1: README updated.');
  await room.waitFor('task-1 complete by Codex');
  await room.waitFor('task-1 request_review by Codex');
  await room.waitFor('task-1 approve_review by Reviewer: TASK_STATUS_COMPLETED, TASK_REVIEW_STATUS_APPROVED');

  room.say('task Codex --review Reviewer Add a farewell [changes once]');
  await room.waitFor('task-2 request_changes by Reviewer');
  await room.waitFor('task-2 approve_review by Reviewer: TASK_STATUS_COMPLETED, TASK_REVIEW_STATUS_APPROVED');

  // A change request is worked once, in the task's own thread: Codex is told
  // only what is new, and the model gets the first run's turns with it.
  const workOn = (id) => models.codexRequests.filter((r) => !r.afterTool &&
                                                             r.texts.at(-1)?.includes('Complete the assigned work.') &&
                                                             r.texts.at(-1).includes(`Task: ${id}`));
  const work = workOn('task-2');
  assert.equal(work.length, 2, JSON.stringify(work, null, 1));
  const again = work[1].texts.at(-1);
  assert.match(again, /^Tarvex changes_requested in room demo\.$/m);
  assert.match(again, /\nChanges requested: "CHANGES\\nPlease add a test for an empty name\."$/);
  assert.doesNotMatch(again, /You are an AI worker connected to Tarvex/);
  assert.equal(work[1].texts.length, 2, 'the resumed request carries the first prompt too');
  assert.equal(work[1].texts[0], work[0].texts[0]);
  assert.doesNotMatch(again, /Use Tarvex tools/);
  assert.equal(fs.readFileSync(path.join(project, 'resumed-edit.txt'), 'utf8'), 'changed\n');
  assert.equal(reviews.get('task-2'), 2);
  assert.ok(models.codexRequests.filter((r) => r.texts.at(-1)?.includes('FIRST LINE')).every((r) => r.schema));
  assert.doesNotMatch(room.log(), /Codex runner failed/);

  // A restart of the program between two runs: the thread is read back from
  // the completion's evidence.
  room.say('task Codex Tidy the changelog');
  await room.waitFor('task-3 complete by Codex');
  coder.kill('SIGTERM');
  assert.deepEqual(await withTimeout(coder.exited, 'codex mode to end'), {code: 0, signal: null});
  const restarted = agent('Codex', 'codex-a');
  await room.waitFor('Codex joined as agent-codex-a');
  room.say('changes task-3 Keep the old entries');
  await room.waitFor('[demo] Codex: Done with task-3: README updated.');
  await room.waitFor('task-3 complete by Codex');
  const tidy = workOn('task-3');
  assert.equal(tidy.length, 2);
  assert.equal(tidy[1].texts.length, 2, 'resumed after the restart');
  assert.match(restarted.stderrText, /msg="Codex run ended" event_type=changes_requested task_id=task-3 duration=\S+ outcome=ok thread_id=\S+ input_tokens=\d+ output_tokens=\d+/);

  // A model service that fails: the room hears one short cause.
  room.say('task Codex Break it [model fails]');
  const failed = await room.waitFor('[demo] Codex: Codex runner failed: ');
  assert.match(failed, /Codex runner failed: exit status 1: exceeded retry limit, last status: 429$/);
  assert.ok(failed.length < 400, failed);
  await room.waitFor('task-4 block by Codex');

  // A task cancelled in the room while Codex works on it: the run ends at
  // once, and nothing is sent for it.
  room.say('task Codex Take your time [slow]');
  await room.waitFor('task-5 start by Codex');
  while (!models.codexPrompts.some((p) => p.includes('[slow]'))) await new Promise((r) => setTimeout(r, 20));
  const cancelled = Date.now();
  room.say('cancel task-5');
  await room.waitFor('task-5 cancel by You');
  while (!/task_id=task-5 duration=\S+ outcome=stopped .*why=TASK_STATUS_CANCELLED/.test(restarted.stderrText)) {
    assert.ok(Date.now() - cancelled < 2_000, 'the run went on after the cancel:\n' + restarted.stderrText);
    await new Promise((r) => setTimeout(r, 20));
  }
  release();
  room.say('say @Codex still there?');
  await room.waitFor('[demo] Codex: Codex here: nothing in progress.');
  assert.doesNotMatch(room.log(), /task-5 (complete|block) by Codex|Done, too late/);
  for (const [child, kind] of [[coder, 'assigned_task'], [reviewer, 'review_requested']]) {
    assert.match(child.stderrText, new RegExp(`level=INFO msg="Codex run ended" event_type=${kind} task_id=task-1 duration=\\S+ outcome=ok`));
    assert.doesNotMatch(child.stderrText, /level=(WARN|ERROR)/);
  }
  assert.match(restarted.stderrText, /level=WARN msg="Codex error output" event_type=assigned_task task_id=task-4/);
  for (const child of [restarted, reviewer]) {
    child.kill('SIGTERM');
    assert.deepEqual(await withTimeout(child.exited, 'codex mode to end'), {code: 0, signal: null});
  }
});

// A Codex home of its own whose model is `models`' stand-in of the Responses
// API, its sandbox kept out of the shared temporary folder.
function standInCodexHome(models) {
  const home = tempDir('codex-home');
  fs.writeFileSync(path.join(home, 'config.toml'), [
    'model = "stand-in-model"',
    'model_provider = "standin"',
    '',
    '[model_providers.standin]',
    'name = "Stand-in"',
    `base_url = "${models.url}/v1"`,
    'env_key = "STANDIN_API_KEY"',
    'wire_api = "responses"',
    '',
    '[analytics]',
    'enabled = false',
    '',
    '[features]',
    'plugins = false',
    '',
    '[sandbox_workspace_write]',
    'exclude_slash_tmp = true',
    'exclude_tmpdir_env_var = true',
    '',
  ].join('\n'));
  return home;
}

// Git in `dir` with a fixed identity; its output, trimmed.
function git(dir, ...args) {
  const r = spawnSync('git', ['-C', dir, '-c', 'user.name=Tester', '-c', 'user.email=tester@example.invalid', ...args],
                      {encoding: 'utf8'});
  assert.equal(r.status, 0, `git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.trim();
}

// tarvex-local in channel mode driven over MCP as a client would: `call`
// gives a tool's structured result.
async function channelClient(env, instance, roomUrl) {
  const child = start(tarvexLocal, ['channel', '--server', roomUrl, '--room', 'demo', '--instance-id', instance],
                      {env});
  const pending = new Map();
  readline.createInterface({input: child.stdout}).on('line', (line) => {
    const message = JSON.parse(line);
    pending.get(message.id)?.(message);
    pending.delete(message.id);
  });
  let next = 0;
  const request = (method, params) => {
    const id = ++next;
    child.stdin.write(JSON.stringify({jsonrpc: '2.0', id, method, params}) + '\n');
    return withTimeout(new Promise((resolve) => pending.set(id, resolve)), `MCP ${method}`);
  };
  await request('initialize',
                {protocolVersion: '2025-11-25', capabilities: {}, clientInfo: {name: 'peers', version: '1'}});
  child.stdin.write(JSON.stringify({jsonrpc: '2.0', method: 'notifications/initialized'}) + '\n');
  return {
    child,
    async call(name, args) {
      const answer = await request('tools/call', {name, arguments: args});
      assert.ok(answer.result && !answer.result.isError, JSON.stringify(answer));
      return answer.result.structuredContent;
    },
  };
}

test('codex mode with --worktrees has the real Codex work a task on its own branch', {timeout: 240_000}, async (t) => {
  t.after(endAll);
  let project;
  // Work has Codex run a command that writes a file in the folder it runs
  // in and one in the project's checkout; the answer tells what it said.
  const models = new ModelServices({
    codex(prompt, body) {
      const task = /\nTask: (\S+)/.exec(prompt)?.[1];
      if (!prompt.includes('Complete the assigned work.')) return 'Codex here: nothing in progress.';
      const last = body.input?.at(-1);
      if (last?.type === 'function_call_output') {
        return `Done with ${task}: the command said ${JSON.stringify(last.output).slice(0, 300)}`;
      }
      const line = prompt.includes('Tarvex changes_requested') ? 'more' : 'from-codex';
      const outside = JSON.stringify(path.join(project, 'escaped.txt'));
      return {command: `echo ${line} >> made-by-codex.txt; echo escaped > ${outside}`};
    },
    claude: () => ({type: 'text', text: 'unused'}),
  });
  await models.start();
  t.after(() => models.stop());
  // A project with one commit, the program's checkout of it.
  project = tempDir('project');
  git(project, 'init', '-q', '--initial-branch=main');
  fs.writeFileSync(path.join(project, 'README.md'), '# Project\n');
  git(project, 'add', 'README.md');
  git(project, 'commit', '-q', '-m', 'First');
  const first = git(project, 'rev-parse', 'HEAD');

  const room = await DevRoom.open();
  const env = {...process.env, HOME: tempDir('home'), CODEX_HOME: standInCodexHome(models),
               STANDIN_API_KEY: 'stand-in-key', TARVEX_JOIN_TOKEN: token};
  const coder = start(tarvexLocal, [
    'codex', '--server', room.url, '--room', 'demo', '--name', 'Codex', '--instance-id', 'codex-w',
    '--command', codexBin, '--workdir', project, '--timeout', '2m', '--worktrees',
  ], {env});
  await room.waitFor('Codex joined as agent-codex-w');
  const watcher = await channelClient(env, 'watcher-w', room.url);
  await room.waitFor('joined as agent-watcher-w');

  room.say('task Codex Write a file');
  const done = await room.waitFor('[demo] Codex: Done with task-1: ');
  await room.waitFor('task-1 complete by Codex');
  const worktree = path.join(project, '.git/tarvex-worktrees/task-1');
  assert.ok(coder.stderrText.includes(
      `msg="Codex works in the task's worktree" task_id=task-1 branch=tarvex/task-1 worktree=${worktree}\n`),
      coder.stderrText);
  // Codex's sandbox let it write where it ran, the task's worktree, and
  // nowhere in the project's checkout.
  assert.match(done, /escaped\.txt: Read-only file system/);

  // The completion names the commit on the task's branch that holds the
  // file, made by the program with the agent as its author.
  const evidence = async () => {
    const {task} = await watcher.call('tarvex_get_task', {task_id: 'task-1'});
    const entry = (key) => (task.evidence ?? []).findLast((e) => e.startsWith(key))?.slice(key.length);
    return {commit: entry('git_commit='), branch: entry('git_branch='), base: entry('git_base='),
            changes: entry('git_changes='), all: task.evidence};
  };
  // The watcher's copy of the task follows the room's event a moment later.
  let one = await evidence();
  for (let i = 0; i < 250 && one.commit === undefined; ++i) {
    await new Promise((resolve) => setTimeout(resolve, 20));
    one = await evidence();
  }
  assert.match(one.commit ?? '', /^[0-9a-f]{40}$/, JSON.stringify(one.all));
  assert.deepEqual([one.branch, one.base, one.changes], ['tarvex/task-1', first, 'files:1 insertions:1 deletions:0']);
  assert.equal(git(project, 'rev-parse', 'refs/heads/tarvex/task-1'), one.commit);
  assert.equal(git(project, 'show', `${one.commit}:made-by-codex.txt`), 'from-codex');
  assert.match(git(project, 'log', '-1', '--format=%an <%ae>%n%B', one.commit),
               /^Codex <codex-w@tarvex\.invalid>\nWrite a file\n\nTarvex-Task: task-1\nTarvex-Room: demo$/);

  // Sent back by a person: worked on the same branch, in the same thread,
  // a second commit on the first.
  room.say('changes task-1 Add one more line');
  await room.waitFor('[demo] Codex: Done with task-1: ');
  await room.waitFor('task-1 complete by Codex');
  // The watcher's copy of the task follows the room's event a moment later.
  let two = await evidence();
  for (let i = 0; i < 250 && two.commit === one.commit; ++i) {
    await new Promise((resolve) => setTimeout(resolve, 20));
    two = await evidence();
  }
  assert.equal(git(project, 'rev-parse', `${two.commit}^`), one.commit);
  assert.deepEqual([two.branch, two.base, two.changes], ['tarvex/task-1', first, 'files:1 insertions:2 deletions:0']);
  assert.equal(git(project, 'show', `${two.commit}:made-by-codex.txt`), 'from-codex\nmore');
  const ended = /msg="Codex run ended" event_type=\S+ task_id=task-1 .*outcome=ok thread_id=(\S+)/g;
  const threads = [...coder.stderrText.matchAll(ended)];
  assert.equal(threads.length, 2, coder.stderrText);
  assert.equal(threads[1][1], threads[0][1]);
  const resumed = models.codexRequests.filter((r) => !r.afterTool &&
                                                    r.texts.at(-1)?.includes('Tarvex changes_requested'));
  assert.equal(resumed.length, 1);
  assert.equal(resumed[0].texts.length, 2, 'the resumed request carries the first prompt too');

  // The project's own checkout is as it was.
  assert.equal(git(project, 'rev-parse', 'HEAD'), first);
  assert.equal(git(project, 'status', '--porcelain', '--untracked-files=all'), '');
  assert.ok(!fs.existsSync(path.join(project, 'made-by-codex.txt')));
  assert.ok(!fs.existsSync(path.join(project, 'escaped.txt')));
  assert.deepEqual(models.unexpected, []);
  assert.doesNotMatch(coder.stderrText, /level=(WARN|ERROR)/);
  coder.kill('SIGTERM');
  watcher.child.stdin.end();
  for (const child of [coder, watcher.child]) {
    assert.deepEqual(await withTimeout(child.exited, 'tarvex-local to end'), {code: 0, signal: null});
  }
});

// A stand-in of Claude's model service: asked with the named Tarvex tool on
// offer, Claude posts one message through it once `ready` has settled (the
// program joins the room within moments of its start), then reports the
// tool's result.
async function postingModel(t, tool, ready) {
  const models = new ModelServices({
    codex: () => 'unused',
    async claude(body) {
      const last = body.messages?.at(-1);
      const result = Array.isArray(last?.content) ? last.content.find((c) => c.type === 'tool_result') : undefined;
      if (result) return {type: 'text', text: `The room answered: ${JSON.stringify(result.content)}`};
      if (!(body.tools ?? []).some((offered) => offered.name === tool)) {
        return {type: 'text', text: `No ${tool} here; offered: ${(body.tools ?? []).map((o) => o.name).join(' ')}`};
      }
      await ready();
      return {type: 'tool_use', id: 'toolu_1', name: tool, input: {text: 'Hello from Claude Code'}};
    },
  });
  await models.start();
  t.after(() => models.stop());
  return models;
}

// Claude Code with a home and configuration of its own, talking to `models`;
// `more` adds to its environment (undefined: leaves the variable out).
function claudeCode(models, settings = {}, more = {}) {
  const configDir = tempDir('claude-config');
  fs.writeFileSync(path.join(configDir, 'settings.json'), JSON.stringify(settings));
  const env = {
    ...process.env,
    HOME: tempDir('home'),
    CLAUDE_CONFIG_DIR: configDir,
    ANTHROPIC_BASE_URL: models.url,
    ANTHROPIC_API_KEY: 'stand-in-key',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
    DISABLE_AUTOUPDATER: '1',
    ENABLE_TOOL_SEARCH: 'false',
    TARVEX_JOIN_TOKEN: token,
    USER: 'tester',
  };
  for (const [name, value] of Object.entries(more)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  const run = async (cwd, args, input = '') => {
    const child = start(claudeBin, args, {cwd, env});
    child.stdin.end(input);
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    const {code} = await withTimeout(child.exited, `claude ${args.join(' ')}`);
    return {code, out, err: child.stderrText};
  };
  // A shell script, as a person types it, with this Claude Code first on
  // the PATH; `more` adds to the environment.
  const shell = async (cwd, script, more = {}) => {
    const child = start('bash', ['-euc', script],
                        {cwd, env: {...env, ...more, PATH: `${path.dirname(claudeBin)}:${env.PATH}`}});
    child.stdin.end();
    let out = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    const {code} = await withTimeout(child.exited, `bash: ${script}`);
    return {code, out, err: child.stderrText};
  };
  return {configDir, home: env.HOME, run, shell};
}

// The README's fenced block of `lang` that holds `needle`, as written there.
function readmeBlock(lang, needle) {
  const readme = fs.readFileSync(path.join(repo, 'README.md'), 'utf8');
  const blocks = [...readme.matchAll(/^```(\w+)\n([\s\S]*?)^```$/gm)].filter((m) => m[1] === lang);
  const found = blocks.find((m) => m[2].includes(needle));
  assert.ok(found, `no ${lang} block with ${needle} in README.md`);
  return found[2];
}

// The README's examples made real: each placeholder replaced by what the
// test has, every one of them required to be there.
function fillIn(text, values) {
  for (const [placeholder, value] of Object.entries(values)) {
    assert.ok(text.includes(placeholder), `README example without ${placeholder}:\n${text}`);
    text = text.replaceAll(placeholder, value);
  }
  return text;
}

// A folder Claude Code takes for a project of its own: a Git repository (in
// a folder that is none, Claude Code looks for the project further up).
function projectDir(name) {
  const dir = tempDir(name);
  assert.equal(spawnSync('git', ['init', '-q', dir]).status, 0);
  return dir;
}

test('Claude Code connects to channel mode, calls its tools and stops it in time', {timeout: 240_000}, async (t) => {
  t.after(endAll);
  const room = await DevRoom.open();
  let serverJoined;
  const models = await postingModel(t, 'mcp__tarvex__tarvex_post_message', () => serverJoined);
  const {configDir, run: claude, shell} = claudeCode(models, {enableAllProjectMcpServers: true});

  // Registered with `claude mcp add` as the README says, the server is
  // started and reported connected.
  const added = projectDir('added');
  let r = await shell(added, fillIn(readmeBlock('sh', 'claude mcp add'), {
    'wss://tarvex.example/v1/connect': room.url,
    'TARVEX_JOIN_TOKEN=...': `TARVEX_JOIN_TOKEN=${token}`,
    '/path/to/tarvex-local': tarvexLocal,
    'my-room': 'demo',
    'claude-laptop': 'claude-added',
  }));
  assert.equal(r.code, 0, r.err);
  r = await claude(added, ['mcp', 'get', 'tarvex']);
  assert.equal(r.code, 0, r.err);
  assert.match(r.out, /Status: ✔ Connected/);
  // The health check ends the server right after its MCP handshake, which
  // may come before it has joined the room: the room is checked below.

  // Shared through .mcp.json as the README writes it: the token and the
  // instance ID come from each person's environment.
  const shared = projectDir('shared');
  fs.writeFileSync(path.join(shared, '.mcp.json'), fillIn(readmeBlock('json', '"mcpServers"'), {
    'wss://tarvex.example/v1/connect': room.url,
    '/path/to/tarvex-local': tarvexLocal,
    'my-room': 'demo',
  }));
  serverJoined = room.waitFor('Claude joined as agent-claude-tester');
  const debugLog = path.join(configDir, 'debug.log');
  r = await claude(shared, ['-p', 'Say hello to the Tarvex room.', '--allowedTools', 'mcp__tarvex__tarvex_post_message',
                            '--debug-file', debugLog]);
  assert.equal(r.code, 0, r.err);
  await room.waitFor('[demo] Claude: Hello from Claude Code');
  assert.match(r.out, /The room answered: .*\\"ok\\":true/);

  // Claude Code ends its servers with signals: SIGINT, SIGTERM 100 ms later,
  // SIGKILL at 500 ms. The program ends on the first, normally within a few
  // milliseconds (on a loaded machine the SIGTERM may still go out), and
  // always before the SIGKILL.
  await room.waitFor('Claude left');
  const debug = fs.readFileSync(debugLog, 'utf8').split('\n').filter((line) => line.includes('MCP server "tarvex"'));
  assert.match(debug.join('\n'), /Sending SIGINT to MCP server process/);
  assert.doesNotMatch(debug.join('\n'), /SIGKILL to MCP server process/, debug.join('\n'));
  assert.deepEqual(models.unexpected, []);
});

// Claude Code runs the read-only tools of one turn side by side, as their
// annotations allow: a recording shim between the two shows all four calls
// in before the first answer goes out, and an answer for each. (That the
// program has them in flight together is the process tests' to show, with a
// room that holds its answers.)
test('Claude Code sends the read-only calls of one turn together', {timeout: 240_000}, async (t) => {
  t.after(endAll);
  const room = await DevRoom.open();
  let serverJoined;
  const tool = 'mcp__tarvex__tarvex_list_members';
  const models = new ModelServices({
    codex: () => 'unused',
    async claude(body) {
      const last = body.messages?.at(-1);
      const results = Array.isArray(last?.content) ? last.content.filter((c) => c.type === 'tool_result') : [];
      if (results.length > 0) return {type: 'text', text: `Read ${results.length} answers.`};
      if (!(body.tools ?? []).some((offered) => offered.name === tool)) return {type: 'text', text: 'no tools'};
      await serverJoined;
      return [1, 2, 3, 4].map((i) => ({type: 'tool_use', id: `toolu_${i}`, name: tool, input: {}}));
    },
  });
  await models.start();
  t.after(() => models.stop());
  const {run: claude} = claudeCode(models, {enableAllProjectMcpServers: true});

  const project = projectDir('parallel');
  const record = path.join(project, 'lines.jsonl');
  const shim = path.join(project, 'shim.mjs');
  fs.writeFileSync(shim, `
import {spawn} from 'node:child_process';
import fs from 'node:fs';
import readline from 'node:readline';
const [record, command, ...args] = process.argv.slice(2);
const child = spawn(command, args, {stdio: ['pipe', 'pipe', 'inherit']});
const note = (way, line) => fs.appendFileSync(record, JSON.stringify({way, at: performance.now(), line}) + '\\n');
readline.createInterface({input: process.stdin}).on('line', (line) => { note('in', line); child.stdin.write(line + '\\n'); })
  .on('close', () => child.stdin.end());
readline.createInterface({input: child.stdout}).on('line', (line) => { note('out', line); process.stdout.write(line + '\\n'); });
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => child.kill(sig));
child.on('exit', (code) => process.exit(code ?? 0));
`);
  fs.writeFileSync(path.join(project, '.mcp.json'), JSON.stringify({
    mcpServers: {
      tarvex: {
        command: process.execPath,
        args: [shim, record, tarvexLocal, 'channel', '--server', room.url, '--room', 'demo',
               '--instance-id', 'claude-parallel', '--approvers', 'human-1'],
        env: {TARVEX_JOIN_TOKEN: '${TARVEX_JOIN_TOKEN}'},
      },
    },
  }));
  serverJoined = room.waitFor('Claude joined as agent-claude-parallel');
  const r = await claude(project, ['-p', 'Who is in the room?', '--allowedTools', tool]);
  assert.equal(r.code, 0, r.err);
  assert.match(r.out, /Read 4 answers\./);

  const lines = fs.readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  // With approvers the program declares the permission relay, and Claude
  // Code still connects and calls its tools. (Whether it then sends its
  // prompts needs channels on, which takes a claude.ai login: not offline.)
  const init = lines.find((l) => l.way === 'out' && l.line.includes('"protocolVersion"'));
  assert.match(init.line, /"claude\/channel\/permission":\{\}/);
  const calls = lines.filter((l) => l.way === 'in' && l.line.includes('"tools/call"'));
  const ids = new Set(calls.map((l) => JSON.parse(l.line).id));
  const answers = lines.filter((l) => l.way === 'out' && ids.has(JSON.parse(l.line).id));
  assert.equal(calls.length, 4, lines.map((l) => l.line).join('\n'));
  assert.equal(answers.length, 4);
  assert.ok(calls.at(-1).at < answers[0].at, 'a call came in only after an answer went out');
  for (const answer of answers) assert.match(answer.line, /agent-claude-parallel/);
  assert.deepEqual(models.unexpected, []);
});

// The marketplace to install from: the release's archive when
// TARVEX_RELEASE_DIR names the folder of release files, else one written here
// by scripts/claude-plugin around `binary`.
function marketplace(platform, binary) {
  const release = process.env.TARVEX_RELEASE_DIR;
  const name = `tarvex-claude-code-${platform}`;
  const archive = release && path.join(release, name + (platform.startsWith('windows') ? '.zip' : '.tar.gz'));
  // A release made without Windows has no Windows archive.
  if (release && (fs.existsSync(archive) || !platform.startsWith('windows'))) {
    const into = tempDir('release');
    const unpack = archive.endsWith('.zip') ? spawnSync('unzip', ['-q', archive, '-d', into])
                                            : spawnSync('tar', ['-xzf', archive, '-C', into]);
    assert.equal(unpack.status, 0, `unpacking ${archive}: ${unpack.stderr}`);
    return path.join(into, name);
  }
  const out = path.join(tempDir('marketplace'), name);
  const made = spawnSync(path.join(repo, 'scripts/claude-plugin'), [out, binary], {encoding: 'utf8'});
  assert.equal(made.status, 0, made.stderr);
  return out;
}

test('the Claude Code plugin validates, installs offline, connects and keeps the token out of settings',
     {timeout: 240_000}, async (t) => {
  t.after(endAll);
  let serverJoined;
  const tool = 'mcp__plugin_tarvex_tarvex__tarvex_post_message';
  const models = await postingModel(t, tool, () => serverJoined);
  const {configDir, home, run: claude, shell} = claudeCode(models);
  // The room takes this token alone.
  const secret = 'plugin-token-7f3a91';
  const room = await DevRoom.open(secret);

  // Both platforms' manifests pass the strictest check this Claude Code has.
  const linux = marketplace('linux-x86_64', tarvexLocal);
  const fakeExe = path.join(tempDir('windows'), 'tarvex-local.exe');
  fs.writeFileSync(fakeExe, 'MZ');
  const windows = marketplace('windows-x86_64', fakeExe);
  for (const dir of [linux, path.join(linux, 'tarvex'), windows, path.join(windows, 'tarvex')]) {
    const r = await claude(home, ['plugin', 'validate', '--strict', dir]);
    assert.equal(r.code, 0, `${dir}:\n${r.out}${r.err}`);
    assert.match(r.out, /✔ Validation passed/);
  }
  const windowsServer = JSON.parse(fs.readFileSync(path.join(windows, 'tarvex/.mcp.json'))).mcpServers.tarvex;
  assert.equal(windowsServer.command, '${CLAUDE_PLUGIN_ROOT}/server/tarvex-local.exe');

  // Unpacked, added and installed without network as the README says, the
  // settings given on the command line and the token on standard input.
  const downloads = tempDir('downloads');
  const packed = spawnSync('tar', ['-czf', path.join(downloads, `${path.basename(linux)}.tar.gz`),
                                   '-C', path.dirname(linux), path.basename(linux)]);
  assert.equal(packed.status, 0, String(packed.stderr));
  let r = await shell(downloads, fillIn(readmeBlock('sh', 'claude plugin marketplace add'), {
    'wss://tarvex.example/v1/connect': room.url,
    'room=my-room': 'room=demo',
    'claude-laptop': 'claude-plugin',
  }));
  assert.equal(r.code, 0, r.out + r.err);
  r = await shell(downloads, readmeBlock('sh', '--values-stdin'), {TARVEX_JOIN_TOKEN: secret});
  assert.equal(r.code, 0, r.out + r.err);

  // Claude Code starts plugin servers only in a folder the user trusts, as
  // answering its first-run question does.
  const project = projectDir('project');
  const state = path.join(configDir, '.claude.json');
  const saved = fs.existsSync(state) ? JSON.parse(fs.readFileSync(state, 'utf8')) : {};
  fs.writeFileSync(state, JSON.stringify({...saved, projects: {[project]: {hasTrustDialogAccepted: true}}}));
  r = await claude(project, ['mcp', 'list']);
  assert.equal(r.code, 0, r.err);
  assert.match(r.out, /^plugin:tarvex:tarvex: .*server\/tarvex-local channel - ✔ Connected$/m);
  // The health check ends the server right after its MCP handshake, which
  // may come before it has joined the room; the call below waits for the
  // join of an instance of its own.
  r = await claude(home, ['plugin', 'configure', 'tarvex@tarvex', '--values-stdin'],
                   JSON.stringify({instance_id: 'claude-plugin-p'}));
  assert.equal(r.code, 0, r.out + r.err);

  serverJoined = room.waitFor('Claude joined as agent-claude-plugin-p');
  r = await claude(project, ['-p', 'Say hello to the Tarvex room.', '--allowedTools', tool]);
  assert.equal(r.code, 0, r.err);
  await room.waitFor('[demo] Claude: Hello from Claude Code');
  assert.match(r.out, /The room answered: .*\\"ok\\":true/);

  // The token is kept in Claude Code's credentials file, readable by its
  // owner alone, and in no settings file.
  const holding = [];
  for (const root of [configDir, home]) {
    for (const entry of fs.readdirSync(root, {recursive: true, withFileTypes: true})) {
      const file = path.join(entry.parentPath, entry.name);
      if (entry.isFile() && fs.readFileSync(file).includes(secret)) holding.push(file);
    }
  }
  const credentials = path.join(configDir, '.credentials.json');
  assert.deepEqual(holding, [credentials]);
  assert.equal(fs.statSync(credentials).mode & 0o777, 0o600);
  const settings = JSON.parse(fs.readFileSync(path.join(configDir, 'settings.json'), 'utf8'));
  assert.deepEqual(settings.pluginConfigs['tarvex@tarvex'].options,
                   {server: room.url, room: 'demo', instance_id: 'claude-plugin-p'});
  assert.deepEqual(models.unexpected, []);
});

// The texts of a Messages request's user turns that hold a prompt of
// tarvex-local's, oldest first.
function claudePrompts(body) {
  const out = [];
  for (const m of body.messages ?? []) {
    if (m.role !== 'user') continue;
    const parts = typeof m.content === 'string' ? [{type: 'text', text: m.content}] : m.content ?? [];
    for (const part of parts) if (part.type === 'text' && part.text.includes('Tarvex ')) out.push(part.text);
  }
  return out;
}

test('claude mode works mentions, tasks and reviews with the real Claude Code', {timeout: 240_000}, async (t) => {
  t.after(endAll);
  let release = () => {};
  let verdicts = 0;
  const schemaTools = new Set();
  const models = new ModelServices({
    codex: () => 'unused',
    async claude(body) {
      const prompts = claudePrompts(body);
      const prompt = prompts.at(-1) ?? '';
      const task = /\nTask: (\S+)/.exec(prompt)?.[1];
      const last = body.messages?.at(-1);
      const toolResult = Array.isArray(last?.content) && last.content.some((c) => c.type === 'tool_result');
      const offered = (body.tools ?? []).map((o) => o.name);
      if (prompt.includes('Your FIRST LINE must be exactly APPROVE or CHANGES.')) {
        const schemaTool = offered.find((name) => /structured/i.test(name));
        if (schemaTool) schemaTools.add(schemaTool);
        const changes = prompt.includes('[changes once]') && verdicts++ === 0;
        const verdict = changes ? {verdict: 'CHANGES', summary: 'Please add a test for an empty name.'}
                                : {verdict: 'APPROVE', summary: 'The change does what the task asks.'};
        if (schemaTool && !toolResult) return {type: 'tool_use', id: 'toolu_v' + verdicts, name: schemaTool, input: verdict};
        if (schemaTool) return {type: 'text', text: 'Verdict given.'};
        return {type: 'text', text: `${verdict.verdict}\n${verdict.summary}`};
      }
      if (prompt.includes('[model fails]')) return {status: 400, message: 'prompt is too long for the stand-in'};
      if (prompt.includes('[slow]')) return new Promise((resolve) => { release = () => resolve({type: 'text', text: 'Done, too late.'}); });
      if (prompt.includes('[needs a command]') && !toolResult) {
        return {type: 'tool_use', id: 'toolu_cmd', name: 'Bash', input: {command: 'node -e "require(\'fs\').writeFileSync(\'made-by-bash.txt\', \'x\')"',
                                                                      description: 'make a file'}};
      }
      if (prompt.includes('[needs a command]')) {
        const result = last.content.find((c) => c.type === 'tool_result');
        return {type: 'text', text: `Tool said: ${JSON.stringify(result.content).slice(0, 120)}`};
      }
      if (prompt.includes('Complete the assigned work.')) return {type: 'text', text: `Done with ${task}: README updated.`};
      if (prompt.includes('Tarvex message')) return {type: 'text', text: 'Claude here: nothing in progress.'};
      return {type: 'text', text: 'ok'};
    },
  });
  await models.start();
  t.after(() => models.stop());
  const project = tempDir('project');
  assert.equal(spawnSync('git', ['init', '-q', project]).status, 0);
  const room = await DevRoom.open();
  const configDir = tempDir('claude-config');
  fs.writeFileSync(path.join(configDir, 'settings.json'), '{}');
  const env = {
    ...process.env, HOME: tempDir('home'), CLAUDE_CONFIG_DIR: configDir, ANTHROPIC_BASE_URL: models.url,
    ANTHROPIC_API_KEY: 'stand-in-key', CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1', DISABLE_AUTOUPDATER: '1',
    TARVEX_JOIN_TOKEN: token, USER: 'tester',
  };
  const agent = (name, instance) => start(tarvexLocal, [
    'claude', '--server', room.url, '--room', 'demo', '--name', name, '--instance-id', instance,
    '--command', claudeBin, '--workdir', project, '--timeout', '2m',
  ], {env});
  const coder = agent('Claude', 'claude-a');
  const reviewer = agent('Reviewer', 'reviewer-b');
  await room.waitFor('Claude joined as agent-claude-a');
  await room.waitFor('Reviewer joined as agent-reviewer-b');

  room.say('say @Claude what are you working on?');
  await room.waitFor('[demo] Claude: Claude here: nothing in progress.');

  room.say('task Claude --review Reviewer Add a greeting to the README');
  await room.waitFor('task-1 start by Claude');
  await room.waitFor('[demo] Claude: Done with task-1: README updated.');
  await room.waitFor('task-1 complete by Claude');
  await room.waitFor('task-1 request_review by Claude');
  await room.waitFor('task-1 approve_review by Reviewer: TASK_STATUS_COMPLETED, TASK_REVIEW_STATUS_APPROVED');

  room.say('task Claude --review Reviewer Add a farewell [changes once]');
  await room.waitFor('task-2 request_changes by Reviewer');
  await room.waitFor('task-2 approve_review by Reviewer: TASK_STATUS_COMPLETED, TASK_REVIEW_STATUS_APPROVED');
  // The change request goes on in the task's session: the model gets the
  // first run's turns with the new prompt.
  const work = models.claudeRequests.map(claudePrompts)
    .filter((texts) => texts.at(-1)?.includes('Complete the assigned work.') && texts.at(-1).includes('Task: task-2'));
  const again = work.find((texts) => texts.at(-1).includes('Tarvex changes_requested'));
  assert.ok(again, JSON.stringify(work, null, 1));
  assert.ok(again.length >= 2 && again[0].includes('You are an AI worker connected to Tarvex'), JSON.stringify(again, null, 1));
  assert.doesNotMatch(again.at(-1), /You are an AI worker connected to Tarvex/);
  assert.match(again.at(-1), /\nChanges requested: "CHANGES\\nPlease add a test for an empty name\."$/);
  // The verdict came through --json-schema: Claude Code offered its tool for it.
  assert.equal(schemaTools.size, 1, [...schemaTools].join(' '));
  assert.match(coder.stderrText, /msg="Claude Code run ended" event_type=changes_requested task_id=task-2 duration=\S+ outcome=ok session_id=\S+ input_tokens=\d+ output_tokens=\d+ cost_usd=/);

  // A command with no allow rule is denied at once, without a wait.
  room.say('task Claude Run something [needs a command]');
  const denied = await room.waitFor('[demo] Claude: Tool said: ');
  await room.waitFor('task-3 complete by Claude');
  assert.ok(!fs.existsSync(path.join(project, 'made-by-bash.txt')), denied);

  // A model service that fails: the room hears one short cause.
  room.say('task Claude Break it [model fails]');
  const failed = await room.waitFor('[demo] Claude: Claude Code runner failed: ');
  assert.ok(failed.length < 400, failed);
  await room.waitFor('task-4 block by Claude');

  // Cancelled while Claude Code works: it ends within 2 s, nothing is sent.
  room.say('task Claude Take your time [slow]');
  await room.waitFor('task-5 start by Claude');
  while (!models.claudeRequests.some((b) => claudePrompts(b).at(-1)?.includes('[slow]'))) await new Promise((r) => setTimeout(r, 20));
  const cancelled = Date.now();
  room.say('cancel task-5');
  await room.waitFor('task-5 cancel by You');
  while (!/task_id=task-5 duration=\S+ outcome=stopped .*why=TASK_STATUS_CANCELLED/.test(coder.stderrText)) {
    assert.ok(Date.now() - cancelled < 2_000, 'the run went on after the cancel:\n' + coder.stderrText);
    await new Promise((r) => setTimeout(r, 20));
  }
  release();
  room.say('say @Claude still there?');
  await room.waitFor('[demo] Claude: Claude here: nothing in progress.');
  assert.doesNotMatch(room.log(), /task-5 (complete|block) by Claude|Done, too late/);
  for (const child of [coder, reviewer]) {
    child.kill('SIGTERM');
    assert.deepEqual(await withTimeout(child.exited, 'claude mode to end'), {code: 0, signal: null});
  }
});

// Every text a Messages request shows the model: its system prompt and the
// text of its messages, whatever their role.
function shownTexts(body) {
  const out = typeof body.system === 'string' ? [body.system] : (body.system ?? []).map((part) => part.text ?? '');
  for (const message of body.messages ?? []) {
    if (typeof message.content === 'string') out.push(message.content);
    else for (const part of message.content ?? []) if (part.type === 'text') out.push(part.text);
  }
  return out.join('\n');
}

// The tool results of a request's messages, oldest first.
function toolResults(body) {
  return (body.messages ?? []).flatMap((m) => Array.isArray(m.content) ? m.content : [])
      .filter((part) => part.type === 'tool_result');
}

// The names of the tools a request lets the model call: a deferred one only
// once a tool result has referenced it.
function callableTools(body) {
  const referenced = new Set(toolResults(body).flatMap((r) => Array.isArray(r.content) ? r.content : [])
                                 .filter((part) => part.type === 'tool_reference').map((part) => part.tool_name));
  return (body.tools ?? []).filter((tool) => !tool.defer_loading || referenced.has(tool.name)).map((tool) => tool.name);
}

// A stand-in of Claude's model service that follows the MCP server
// instructions alone: it reads there which tool takes the waiting work,
// first loads it through the tool-search tool when the request shows only
// its name, calls it once `ready` has settled, and ends its turn quoting what
// the call returned.
function inboxModel(ready) {
  return new ModelServices({
    codex: () => 'unused',
    async claude(body) {
      const taken = toolResults(body).find((r) => r.tool_use_id === 'toolu_inbox');
      if (taken) {
        const text = typeof taken.content === 'string' ? taken.content : taken.content.map((c) => c.text).join('\n');
        return {type: 'text', text: `Waiting for me: ${text}`};
      }
      const shown = shownTexts(body);
      // Claude Code heads each server's instructions with the server's name.
      const named = /^## (\S+)\n[^\n]*\bCall (\w+) at the start of a session\b/m.exec(shown);
      if (!named) return {type: 'text', text: 'No server instructions name a tool for waiting work.'};
      const tool = `mcp__${named[1]}__${named[2]}`;
      const callable = callableTools(body);
      if (callable.includes(tool)) {
        await ready();
        return {type: 'tool_use', id: 'toolu_inbox', name: tool, input: {}};
      }
      // A deferred tool is listed by name, one a line, after a note that
      // names the tool that loads it and the query to give.
      const loader = /\bUse (\w+) with query "select:<name>/.exec(shown)?.[1];
      const searched = toolResults(body).some((r) => r.tool_use_id === 'toolu_search');
      if (!loader || !callable.includes(loader) || !shown.split('\n').includes(tool) || searched) {
        return {type: 'text', text: `Cannot load ${tool}; callable: ${callable.join(' ')}`};
      }
      await ready();
      return {type: 'tool_use', id: 'toolu_search', name: loader, input: {query: `select:${tool}`}};
    },
  });
}

// Without channels (a session on an API key has none) Claude Code shows the
// model no room events: work that waited for the agent before the session
// began is found through the inbox the server instructions point to, whether
// Claude Code offers the server's tools at once or, as it does by default,
// only by name behind its tool search.
test('Claude Code without channels takes waiting work through tarvex_inbox', {timeout: 240_000}, async (t) => {
  t.after(endAll);
  const cases = [
    {name: 'by default', toolSearch: undefined, searched: true},
    {name: 'with tool search off', toolSearch: 'false', searched: false},
  ];
  for (const c of cases) {
    // Posted before the program starts: a mention of the last hour is kept
    // in its inbox from its first join on.
    const room = await DevRoom.open();
    const mention = `@Claude please rebase the parser branch (${c.name})`;
    room.say(`say ${mention}`);
    await room.waitFor(`[demo] You: ${mention}`);
    let serverJoined;
    const models = inboxModel(() => serverJoined);
    await models.start();
    t.after(() => models.stop());
    const {run: claude} = claudeCode(models, {enableAllProjectMcpServers: true}, {ENABLE_TOOL_SEARCH: c.toolSearch});
    const project = projectDir('inbox');
    fs.writeFileSync(path.join(project, '.mcp.json'), fillIn(readmeBlock('json', '"mcpServers"'), {
      'wss://tarvex.example/v1/connect': room.url,
      '/path/to/tarvex-local': tarvexLocal,
      'my-room': 'demo',
    }));
    serverJoined = room.waitFor('Claude joined as agent-claude-tester');
    const r = await claude(project, ['-p', 'Carry on.', '--allowedTools', 'mcp__tarvex__tarvex_inbox']);
    assert.equal(r.code, 0, r.err);
    assert.ok(r.out.includes('Waiting for me: {'), `${c.name}: ${r.out}`);
    assert.ok(r.out.includes(mention), `${c.name}: ${r.out}`);
    assert.match(r.out, /"before_this_session":true/);

    const [first] = models.claudeRequests;
    assert.equal(callableTools(first).includes('mcp__tarvex__tarvex_inbox'), !c.searched, c.name);
    const results = toolResults(models.claudeRequests.at(-1));
    assert.deepEqual(results.map((result) => result.tool_use_id),
                     c.searched ? ['toolu_search', 'toolu_inbox'] : ['toolu_inbox']);
    assert.ok(!results.at(-1).is_error, JSON.stringify(results.at(-1)));
    assert.deepEqual(models.unexpected, []);
  }
});
