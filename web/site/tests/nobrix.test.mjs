// Tests of nobrix.js: requests as the agent's own parser reads them (NOBRIX_PARSE_REQUEST names the
// helper program built from the agent's sources), reply parsing, the code messages, and the handling of the
// local-network permission, time limits and port search with a stubbed fetch and permissions.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { webcrypto } from 'node:crypto';

import {
  NobrixAgent, NobrixError, describeCode, parseCode, parseJsonReply, splitList, requestParameters,
  buildQueryTarget, buildMultipart, AGENT_PORTS,
} from '../nobrix.js';

// The browser's Web Crypto, a global of Node only from version 19 on (Debian 12 has 18).
if (!globalThis.crypto) globalThis.crypto = webcrypto;

const here = path.dirname(fileURLToPath(import.meta.url));
const ORIGIN = 'https://bank.nobrix.test:8443';

// ---------------------------------------------------------------------------------------------------------
// Requests against the agent's parser

function agentReads(raw) {
  const helper = process.env.NOBRIX_PARSE_REQUEST;
  return JSON.parse(execFileSync(helper, { input: Buffer.from(raw, 'utf8') }).toString());
}

// The request as a browser sends it: the URL parser's form of the target, or the body as given.
function rawRequest(method, values) {
  const headers = 'Host: 127.0.0.1:57621\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/156.0.0.0 Safari/537.36\r\n' +
    `Origin: ${ORIGIN}\r\nAccept: */*\r\n`;
  if (method === 'GET') {
    const url = new URL(`https://127.0.0.1:57621${buildQueryTarget(values)}`);
    return `GET ${url.pathname}${url.search} HTTP/1.1\r\n${headers}\r\n`;
  }
  const { body, contentType } = buildMultipart(values);
  return `POST / HTTP/1.1\r\n${headers}Content-Type: ${contentType}\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
}

const DESCRIPTION = '<Title>轉帳交易</Title>\r\n<TimeOut>120</TimeOut>\n<AtmNode Name="轉出帳號" Type="1" Cipher="0">' +
  '請選擇;;恆岳 0123%%812||0000123456789012;;</AtmNode>\r\n<MoneyNode Name="金額" Default=""/>';

const ARGUMENT_CASES = [
  ['no arguments', 'get', 'AtmEcho', []],
  ['a reader name with blanks', 'mth', 'ConnectCard', ['Nobrix Demo Reader 00 00']],
  ['characters the query and URL-decoding treat specially', 'mth', 'DESEncipher', ['a+b c&d=e%41f?g#h', "'quote' \"dq\"", '8', '0123456789ABCDEF']],
  ['an absent argument between present ones', 'mth', 'VerifyPINProc3', ['00FF', null, 'AB']],
  ['a multi-line dialog description in Chinese', 'mth', 'TransferComm', [DESCRIPTION, 'A'.repeat(64), 'B'.repeat(512)]],
  ['seventeen arguments, the most a request carries', 'mth', 'AccountTransfer',
    Array.from({ length: 17 }, (_, i) => `v${i}`)],
  ['numbers', 'get', 'GetReaderName', [0]],
];

describe('requests as the agent parses them', () => {
  for (const method of ['GET', 'POST']) {
    for (const [name, verb, command, args] of ARGUMENT_CASES) {
      test(`${method}: ${name}`, () => {
        const parsed = agentReads(rawRequest(method, requestParameters(ORIGIN, verb, command, args)));
        assert.equal(parsed.command, true);
        assert.equal(parsed.parameters.length, 3 + args.length);
        assert.deepEqual(parsed.parameters.slice(0, 3).map((p) => p.raw), [ORIGIN, verb, command]);
        args.forEach((arg, i) => {
          const seen = parsed.parameters[3 + i];
          const expected = arg === null ? undefined : Array.from(String(arg), (_, k) => String(arg).charCodeAt(k));
          assert.deepEqual(seen.units, expected, `a${3 + i}`);
        });
      });
    }
  }

  test('an origin with characters outside an origin\'s set reaches a0 percent-encoded, not split', () => {
    const parsed = agentReads(rawRequest('GET', requestParameters('https://x.test/&a1=mth', 'get', 'AtmEcho')));
    assert.deepEqual(parsed.parameters.map((p) => p.raw), ['https://x.test/%26a1%3Dmth', 'get', 'AtmEcho']);
  });

  test('the multipart body has exactly the agent\'s form-data layout', () => {
    const { body, contentType } = buildMultipart(['o', 'get', 'AtmEcho'], 'nobrix+00');
    assert.equal(contentType, 'multipart/form-data; boundary=nobrix+00');
    assert.equal(body,
      '--nobrix+00\r\nContent-Disposition: form-data; name="a0"\r\n\r\no\r\n' +
      '--nobrix+00\r\nContent-Disposition: form-data; name="a1"\r\n\r\nget\r\n' +
      '--nobrix+00\r\nContent-Disposition: form-data; name="a2"\r\n\r\nAtmEcho\r\n--nobrix+00--\r\n');
  });

  test('refuses what the agent would misread', () => {
    const refused = [
      () => requestParameters(ORIGIN, 'mth', 'Connect Card'),
      () => requestParameters(ORIGIN, 'mth&a2=x', 'ListReaders'),
      () => requestParameters(ORIGIN, 'mth', 'X', Array(18).fill('v')),
      () => requestParameters(ORIGIN, 'mth', 'X', ['\uD800']),
    ];
    for (const call of refused) assert.throws(call, (e) => e instanceof NobrixError && e.kind === 'request');
  });
});

// ---------------------------------------------------------------------------------------------------------
// Replies and code messages

describe('replies', () => {
  test('result codes from the plain and JSON forms', () => {
    const cases = [
      ['0', 0], ['4097', 4097], ['-2146435060', -2146435060], ['{ "rtnCode":4097 }', 4097], ['{ "rtnCode":4355}', 4355],
      ['', null], ['KELVNobrix4970367318;;00', null], ['12abc', null], ['{ "other":1 }', null],
    ];
    for (const [text, code] of cases) assert.equal(parseCode(text), code, JSON.stringify(text));
  });

  test('the transaction and dialog objects, including a value with an unescaped quote', () => {
    const txn = '{ "rtnCode":0, "respSNUM":"00000017", "respTAC":"0123456789ABCDEF",  "respData":"AB",  ' +
      '"respTime":"20261215133000",  "transactionIssuer":"0123" ,  "transactionRemark":"",  "transactionAccount":"0000123456789012"}';
    assert.deepEqual(parseJsonReply(txn), {
      rtnCode: 0, respSNUM: '00000017', respTAC: '0123456789ABCDEF', respData: 'AB', respTime: '20261215133000',
      transactionIssuer: '0123', transactionRemark: '', transactionAccount: '0000123456789012',
    });
    const dialog = '{ "rtnCode":0, "respData":"812||say "hi"||", "encRspData":"00FF"}';
    assert.deepEqual(parseJsonReply(dialog), { rtnCode: 0, respData: '812||say "hi"||', encRspData: '00FF' });
    assert.equal(parseJsonReply('4097'), null);
  });

  test('reader lists', () => {
    assert.deepEqual(splitList('Reader A 00 00;;Reader B 00 01;;'), ['Reader A 00 00', 'Reader B 00 01']);
    assert.deepEqual(splitList(''), []);
  });
});

describe('code messages', () => {
  // Every code the agent names, read from its header: each has a sentence of its own.
  const header = readFileSync(path.join(here, '../../../agent/common/result_codes.h'), 'utf8');
  const codes = [];
  for (const m of header.matchAll(/constexpr std::int32_t (\w+) = (?:PcscCode\()?(0x[0-9A-Fa-f]+|\d+)u?\)?;/g)) {
    if (m[1].startsWith('SERVER_ERR')) continue;  // start-up codes never reach the page
    codes.push([m[1], Number(m[2]) | 0]);
  }

  test('the header was read', () => assert.ok(codes.length > 50, `${codes.length} codes`));

  test('every named code has its own message with the code in it', () => {
    for (const [name, code] of codes) {
      const d = describeCode(code);
      assert.ok(!/未知|讀卡機或智慧卡服務錯誤$/.test(d.text), `${name} (${code}) has no message of its own: ${d.text}`);
      assert.ok(d.message.includes(`代碼 ${code}`), `${name}: ${d.message}`);
      assert.equal(d.ok, code === 0);
      assert.ok(d.detail.length > 0);
    }
  });

  test('PC/SC codes, card status words and unknown codes', () => {
    assert.match(describeCode(-2146435060).message, /沒有晶片卡.*0x8010000C/);
    assert.match(describeCode(-2146435000).message, /智慧卡服務錯誤.*0x80100048/);
    assert.match(describeCode(0x6A82).message, /晶片卡回應錯誤.*SW 6A82/);
    assert.match(describeCode(12345).detail, /unknown result code 12345/);
    assert.equal(describeCode('x').ok, false);
  });
});

// ---------------------------------------------------------------------------------------------------------
// Permission, time limits, port search: a stubbed browser

class FakePermission extends EventTarget {
  constructor(state) {
    super();
    this.state = state;
  }
  set(state) {
    this.state = state;
    this.dispatchEvent(new Event('change'));
  }
}

// permissions: a FakePermission, 'unknown' (query refuses the name) or null (no navigator.permissions).
function fakeBrowser(permission, answer) {
  const calls = [];
  const statuses = [];
  const fetch = (url, init) => {
    calls.push({ url, init });
    return answer(url, calls.length, init);
  };
  let permissions = null;
  if (permission === 'unknown') permissions = { query: async () => { throw new TypeError('unknown name'); } };
  else if (permission) permissions = { query: async ({ name }) => { assert.equal(name, 'loopback-network'); return permission; } };
  const log = [];
  const agent = new NobrixAgent({
    address: 'https://127.0.0.1:57621', origin: ORIGIN, fetch, permissions, pageIsLoopback: false,
    timeouts: { permission: 200 }, onCall: (e) => log.push(e), onStatus: (s, info) => statuses.push(info ? [s, info] : s),
  });
  return { agent, calls, statuses, log };
}

const ok = (text) => Promise.resolve(new Response(text, { status: 200 }));
const refused = () => Promise.reject(new TypeError('Failed to fetch'));

describe('local-network permission', () => {
  test('granted: one request', async () => {
    const b = fakeBrowser(new FakePermission('granted'), () => ok('0'));
    assert.equal((await b.agent.mth('ListReaders')).code, 0);
    assert.equal(b.calls.length, 1);
  });

  test('denied: no request, and the explanation of how to allow it', async () => {
    const b = fakeBrowser(new FakePermission('denied'), () => ok('0'));
    await assert.rejects(b.agent.mth('ListReaders'), (e) => e.kind === 'permission-denied' && /允許/.test(e.message));
    assert.equal(b.calls.length, 0);
  });

  test('prompt: the call that raised it is sent once more when the customer allows', async () => {
    const permission = new FakePermission('prompt');
    const b = fakeBrowser(permission, (url, n) => {
      if (n > 1) return ok('0');
      setTimeout(() => permission.set('granted'), 10);
      return refused();
    });
    assert.equal((await b.agent.mth('ConnectCard', 'Reader')).code, 0);
    assert.equal(b.calls.length, 2);
    assert.equal(b.calls[1].url, b.calls[0].url);
    assert.deepEqual(b.statuses, ['permission-prompt']);
  });

  test('prompt answered before the failed call returns: sent again at once', async () => {
    const permission = new FakePermission('prompt');
    const b = fakeBrowser(permission, (url, n) => {
      if (n > 1) return ok('0');
      permission.state = 'granted';
      return refused();
    });
    assert.equal((await b.agent.mth('ListReaders')).code, 0);
    assert.equal(b.calls.length, 2);
  });

  const notRepeated = [
    ['the customer blocks', (p) => setTimeout(() => p.set('denied'), 10), 'permission-denied'],
    ['the customer does not answer', () => {}, 'permission-pending'],
  ];
  for (const [name, answer, kind] of notRepeated) {
    test(`prompt, ${name}: not sent again, ${kind}`, async () => {
      const permission = new FakePermission('prompt');
      const b = fakeBrowser(permission, () => {
        answer(permission);
        return refused();
      });
      await assert.rejects(b.agent.mth('ListReaders'), (e) => e.kind === kind);
      assert.equal(b.calls.length, 1);
    });
  }

  for (const permission of ['granted', 'unknown', null]) {
    test(`a failed request with the permission ${permission?.state ?? permission} is never repeated and names both causes`, async () => {
      const b = fakeBrowser(permission === 'granted' ? new FakePermission('granted') : permission, () => refused());
      await assert.rejects(b.agent.mth('TransferProc'), (e) => e.kind === 'unreachable' &&
        /KelvNobrixAgent --self-test/.test(e.message) && /未啟動/.test(e.message) && /not running/.test(e.detail));
      assert.equal(b.calls.length, 1);
    });
  }
  test('a page on the loopback address does not wait for a prompt that never comes', async () => {
    const b = fakeBrowser(new FakePermission('prompt'), () => refused());
    b.agent.pageIsLoopback = true;
    assert.equal(await b.agent.permission(), 'unknown');
    await assert.rejects(b.agent.mth('ListReaders'), (e) => e.kind === 'unreachable');
    assert.deepEqual(b.statuses, []);
  });
});

describe('calls', () => {
  test('a call that never answers ends with a time-out', async () => {
    const b = fakeBrowser(null, (url, n, init) => new Promise((resolve, reject) => {
      init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
    }));
    b.agent.timeouts.call = 20;
    await assert.rejects(b.agent.mth('ListReaders'), (e) => e.kind === 'timeout' && /秒內沒有回應/.test(e.message));
  });

  test('entry dialogs and confirmations get the long limits', () => {
    const { agent } = fakeBrowser(null, () => ok('0'));
    assert.equal(agent.timeoutFor('TransferComm'), agent.timeouts.dialog);
    assert.equal(agent.timeoutFor('PaymentComm'), agent.timeouts.dialog);
    assert.equal(agent.timeoutFor('TransferProc'), agent.timeouts.confirm);
    assert.equal(agent.timeoutFor('VerifyPINProc3'), agent.timeouts.confirm);
    assert.equal(agent.timeoutFor('ListReaders'), agent.timeouts.call);
    assert.ok(agent.timeouts.dialog >= 300000 && agent.timeouts.confirm >= 30000);
  });

  // The customer is told that a window of the agent waits, only while a call that may open one is
  // outstanding, and told again when it ended (answered or failed).
  const later = (ms, answer) => (url, n, init) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => resolve(answer()), ms);
    init.signal.addEventListener('abort', () => { clearTimeout(timer); reject(new DOMException('aborted', 'AbortError')); });
  });
  const WINDOW_CASES = [
    // [what, command, answer after ms, statuses expected, time limit of the call]
    ['an entry dialog the customer answers later', 'TransferComm', 80, ['window-waiting', 'window-closed'], null, /^交易視窗已開啟.*工作列或切換視窗。$/],
    ['an entry dialog answered at once (cancelled by the agent)', 'PayFeeComm', 0, [], null],
    ['a card command that shows the re-insert confirmation', 'TransferProc', 80, ['window-waiting', 'window-closed'], null, /重新插入晶片卡.*工作列或切換視窗/],
    ['a call that opens no window, however slow', 'ListReaders', 80, [], null],
    ['an entry dialog whose call runs out of time', 'PaymentComm', 1000, ['window-waiting', 'window-closed'], 60, /^交易視窗已開啟/],
  ];
  for (const [what, command, ms, expected, limit, text] of WINDOW_CASES) {
    test(`window hint: ${what}`, async () => {
      const b = fakeBrowser(null, later(ms, () => new Response('0', { status: 200 })));
      b.agent.windowHintDelays = { dialog: 20, confirm: 30 };
      if (limit) b.agent.timeouts.dialog = limit;
      const call = b.agent.mth(command, 'x');
      if (limit) await assert.rejects(call, (e) => e.kind === 'timeout');
      else assert.equal((await call).code, 0);
      assert.deepEqual(b.statuses.map(([kind]) => kind), expected);
      for (const [, info] of b.statuses) assert.equal(info.command, command);
      if (text) {
        assert.match(b.statuses[0][1].text, text);
        assert.match(b.statuses[0][1].detail, /^[\x20-\x7e]+$/);
      }
    });
  }

  test('window hint: a page handler that throws does not break the call', async () => {
    const b = fakeBrowser(null, later(60, () => new Response('0', { status: 200 })));
    b.agent.windowHintDelays = { dialog: 10 };
    let seen = 0;
    b.agent.onStatus = () => { seen += 1; throw new Error('page bug'); };
    assert.equal((await b.agent.mth('TransferComm')).code, 0);
    assert.equal(seen, 2);
  });

  test('GET and POST requests', async () => {
    for (const method of ['GET', 'POST']) {
      const b = fakeBrowser(null, () => ok('0'));
      b.agent.method = method;
      await b.agent.mth('ConnectCard', 'Reader 00 00');
      const { url, init } = b.calls[0];
      assert.equal(init.method, method);
      if (method === 'GET') {
        assert.equal(url, `https://127.0.0.1:57621/x?a0=${ORIGIN}&a1=mth&a2=ConnectCard&a3=Reader%2000%2000`);
      } else {
        assert.equal(url, 'https://127.0.0.1:57621/');
        assert.match(init.headers['Content-Type'], /^multipart\/form-data; boundary=nobrix\+[0-9A-F]{24}$/);
        assert.match(init.body, /name="a3"\r\n\r\nReader%2000%2000\r\n/);
      }
    }
  });

  test('a request larger than the agent reads is refused before it is sent: request too large', async () => {
    // A dialog description of 100,000 list items is far over 655,360 bytes once URL-encoded.
    const items = Array.from({ length: 100000 }, (_, i) => `項目${i}%%${i}`).join(';;');
    for (const method of ['GET', 'POST']) {
      const b = fakeBrowser(null, () => ok('0'));
      b.agent.method = method;
      await assert.rejects(b.agent.mth('TransferComm', `<AtmNode>${items}</AtmNode>`, 'A'.repeat(64), 'B'.repeat(512)),
        (e) => e instanceof NobrixError && e.kind === 'request' && /交易資料過大/.test(e.message) &&
          /^request too large/.test(e.detail));
      assert.equal(b.calls.length, 0, `${method}: nothing was sent`);
      assert.equal(b.log.at(-1).error, 'request', 'the call log says why');
      // A large request that the agent still reads whole is sent.
      assert.equal((await b.agent.mth('TransferComm', 'x'.repeat(600000), 'A', 'B')).code, 0);
      assert.equal(b.calls.length, 1);
    }
  });

  test('replies that are not the command\'s', async () => {
    const cases = [
      [() => ok(''), 'reply'],
      [() => ok('<html>'), 'reply'],
      [() => Promise.resolve(new Response('x', { status: 404 })), 'reply'],
    ];
    for (const [answer, kind] of cases) {
      const b = fakeBrowser(null, answer);
      await assert.rejects(b.agent.mth('ListReaders'), (e) => e.kind === kind);
    }
  });

  test('get returns the text; the call log has command, code and meaning but no arguments', async () => {
    const b = fakeBrowser(null, (url) => ok(url.includes('GetLastError') ? '5378' : ''));
    assert.equal(await b.agent.get('GetEF1001Account', 'SECRET'), '');
    const last = await b.agent.lastError();
    assert.equal(last.code, 5378);
    assert.deepEqual(b.log.map((e) => [e.verb, e.command, e.code]), [['get', 'GetEF1001Account', null], ['mth', 'GetLastError', 5378]]);
    assert.match(b.log[1].message, /沒有帳號（代碼 5378）/);
    assert.ok(!JSON.stringify(b.log).includes('SECRET'));
  });
});

describe('finding the agent', () => {
  function searching(answer) {
    const b = fakeBrowser(new FakePermission('granted'), answer);
    b.agent.address = null;
    b.agent.fixedAddress = false;
    return b;
  }
  const port = (url) => Number(new URL(url).port);
  const ECHO = 'KELVNobrix4970367318;;0123456789ABCDEF0123456789ABCDEF';

  test('the first port that answers as the agent', async () => {
    const b = searching((url) => (port(url) === 57623 ? ok(ECHO) : port(url) === 57622 ? ok('hello') : refused()));
    assert.equal(await b.agent.connect(), 'https://127.0.0.1:57623');
    assert.deepEqual(b.calls.map((c) => port(c.url)), [57621, 57622, 57623]);
    assert.match(b.calls[0].url, /a1=get&a2=AtmEcho$/);
  });

  test('an address to try first, then the ports without it', async () => {
    const b = searching((url) => (port(url) === 57621 ? ok(ECHO) : refused()));
    b.agent.tryFirst = 'https://127.0.0.1:57625/';
    assert.equal(await b.agent.connect(), 'https://127.0.0.1:57621');
    b.agent.address = null;
    b.agent.tryFirst = 'https://127.0.0.1:57621';
    await b.agent.connect();
    assert.deepEqual(b.calls.map((c) => port(c.url)), [57625, 57621, 57621]);
  });

  test('no agent on any port: unreachable, all ports tried', async () => {
    const b = searching(() => refused());
    await assert.rejects(b.agent.connect(), (e) => e.kind === 'unreachable');
    assert.deepEqual(b.calls.map((c) => port(c.url)), AGENT_PORTS);
  });

  test('a denied permission stops the search at once', async () => {
    const b = searching(() => refused());
    b.agent.permissions = { query: async () => new FakePermission('denied') };
    await assert.rejects(b.agent.connect(), (e) => e.kind === 'permission-denied');
    assert.equal(b.calls.length, 0);
  });

  test('the first call finds the agent by itself', async () => {
    const b = searching((url) => (url.includes('AtmEcho') ? (port(url) === 57621 ? ok(ECHO) : refused()) : ok('0')));
    assert.equal((await b.agent.mth('ListReaders')).code, 0);
    assert.equal(b.calls.length, 2);
  });
});
