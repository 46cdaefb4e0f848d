// The approval worker as a Node developer would write it on zeebe-node: the peer that the
// end-to-end benchmark runs beside vantrel on the same workload.
//
//   node worker.js --gateway HOST:PORT --redis HOST:PORT --api HOST:PORT
//                  [--type approve] [--poll-interval-ms 5] [--timeout-s 5]
//
// For each job: the custom header `config` and the variable `#project`; the flow task under
// the job key is looked up (200 with a record: already saved, nothing to do); otherwise the
// `${path}` placeholders of the configuration are resolved against the variables and the
// task is saved. Any error fails the job with one retry fewer. Jobs are never completed:
// they are forwarded, which frees the worker's capacity and leaves the job to the engine.

'use strict';

const { ZBClient } = require('zeebe-node');
const Redis = require('ioredis');

function args(argv) {
  const out = { type: 'approve', pollIntervalMs: 5, timeoutS: 5 };
  for (let i = 2; i < argv.length; i += 2) {
    const v = argv[i + 1];
    switch (argv[i]) {
      case '--gateway': out.gateway = v; break;
      case '--redis': out.redis = v; break;
      case '--api': out.api = v; break;
      case '--type': out.type = v; break;
      case '--poll-interval-ms': out.pollIntervalMs = Number(v); break;
      case '--timeout-s': out.timeoutS = Number(v); break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (!out.gateway || !out.redis || !out.api) throw new Error('--gateway, --redis and --api are required');
  return out;
}

const opts = args(process.argv);
const [redisHost, redisPort] = opts.redis.split(':');
const redis = new Redis({ host: redisHost, port: Number(redisPort), lazyConnect: false });
const apiBase = `http://${opts.api}`;

// Project tokens from the Redis hash authToken, kept until 5 s before they expire.
const tokens = new Map();
async function authorization(project) {
  const now = Date.now() / 1000;
  const cached = tokens.get(project);
  if (cached && cached.expiresAt - 5 > now) return cached.header;
  const text = await redis.hget('authToken', project);
  if (text === null) throw new Error('redis: nil');
  const t = JSON.parse(text);
  const entry = { header: `${t.tokenType} ${t.accessToken}`, expiresAt: t.expiresAt };
  tokens.set(project, entry);
  return entry.header;
}

async function call(method, path, project, body) {
  const res = await fetch(apiBase + path, {
    method,
    headers: {
      'x-request-project': project,
      Authorization: await authorization(project),
      'Content-Type': 'application/json',
      'Request-Type': 'service',
      Accept: 'application/json',
    },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(opts.timeoutS * 1000),
  });
  const text = await res.text();
  return { status: res.status, body: text };
}

// A path cut at "." into member names and array indexes.
function lookup(variables, path) {
  let v = variables;
  for (const part of path.split('.')) {
    if (v === null || typeof v !== 'object' || !(part in v)) return undefined;
    v = v[part];
  }
  return v;
}

const placeholder = /\$\{([^}]*)\}/g;
function asText(v) {
  if (v === null) return '';
  return typeof v === 'object' ? JSON.stringify(v) : String(v);
}

function convert(value, variables) {
  if (typeof value === 'string') {
    const whole = /^\$\{([^}]*)\}$/.exec(value);
    if (whole) {
      const v = lookup(variables, whole[1]);
      if (v === undefined) throw new Error('替换变量数据错误: 执行运算的变量不存在');
      return v;
    }
    return value.replace(placeholder, (_, path) => {
      const v = lookup(variables, path);
      if (v === undefined) throw new Error('替换变量数据错误: 执行运算的变量不存在');
      return asText(v);
    });
  }
  if (Array.isArray(value)) return value.map((v) => convert(v, variables));
  if (value !== null && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = convert(v, variables);
    return out;
  }
  return value;
}

function cstNow() {
  const d = new Date(Date.now() + 8 * 3600 * 1000);
  return d.toISOString().replace('T', ' ').slice(0, 19);
}

async function handle(job) {
  if (typeof job.customHeaders.config !== 'string') throw new Error('未找到配置字段');
  const variables = job.variables;
  const project = variables['#project'];
  if (project === undefined) throw new Error('未找到项目ID');

  const found = await call('GET', `/flow/flowTask/${encodeURIComponent(job.key)}`, project);
  if (found.status === 200) {
    const record = JSON.parse(found.body);
    if (record && Object.keys(record).length > 0) return;
  } else if (found.status !== 404) {
    throw new Error(`根据jobKey查询任务错误: status ${found.status}`);
  }

  let config;
  try {
    config = JSON.parse(job.customHeaders.config);
  } catch (e) {
    throw new Error(`转换配置信息错误: ${e.message}`);
  }
  let value;
  try {
    value = convert(config, variables);
  } catch (e) {
    throw new Error(`变量替换错误: ${e.message}`);
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error('handler错误: 转换数据格式非对象');
  }
  const task = {
    id: job.key,
    jobKey: Number(job.key),
    elementId: job.elementId,
    bpmnProcessId: job.bpmnProcessId,
    process: 'START',
    variables,
    type: 'approve',
    processinstancekey: Number(job.processInstanceKey),
    createTime: cstNow(),
    value,
  };
  const saved = await call('POST', '/flow/flowTask', project, task);
  if (saved.status !== 200) throw new Error(`保存任务错误: status ${saved.status}`);
}

const zbc = new ZBClient(opts.gateway, { useTLS: false, loglevel: 'ERROR' });
zbc.createWorker({
  taskType: opts.type,
  maxJobsToActivate: 32,
  pollInterval: opts.pollIntervalMs,
  timeout: 300000,
  taskHandler: async (job) => {
    try {
      await handle(job);
      return job.forward();
    } catch (e) {
      console.error(`流程 [${job.bpmnProcessId}] ${e.message}`);
      return job.fail(e.message, job.retries - 1);
    }
  },
});

async function stop() {
  await zbc.close(2000);
  redis.disconnect();
  process.exit(0);
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
