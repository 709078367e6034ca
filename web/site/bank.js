// The demonstration bank's page: each journey is a few calls to the Nobrix agent (through nobrix.js) and to
// the bank's own API (/api/..., web/README.md). Every call lands in the call log; each step shows the
// agent's answers and the bank's verdict. A step's section carries data-state (idle, busy, done, failed).
import { NobrixAgent, NobrixError } from './nobrix.js';

const $ = (id) => document.getElementById(id);

const state = {
  busy: false,
  section: null,  // the section of the step that runs
  connected: false,
  readers: [],
  reader: '',
  serial: '',
  cardReady: false,
  pending: { transfer: null, fee: null, tax: null },
  inquiry: null,
};

// A failure the page explains itself (the message is the customer's); code is the agent's, if any.
class StepError extends Error {
  constructor(message, code = '') {
    super(message);
    this.code = code;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Call log and notices

const SOURCE_NAMES = { agent: '恆岳銀行晶片金融卡安控元件', bank: '銀行' };

function logRow({ source, command, code, message, ok }) {
  const row = document.createElement('tr');
  row.className = ok ? 'ok' : 'fail';
  row.dataset.source = source;
  row.dataset.command = command;
  row.dataset.code = code ?? '';
  const time = new Date().toTimeString().slice(0, 8);
  for (const text of [time, SOURCE_NAMES[source], command, code ?? '—', message]) {
    const cell = document.createElement('td');
    cell.textContent = String(text);
    row.append(cell);
  }
  $('call-log').prepend(row);
}

// Replies worth showing in the log; long ones (keys, enciphered texts) are cut.
function shortReply(reply) {
  if (reply === '') return '（空白回覆）';
  return reply.length > 40 ? `回覆 ${reply.slice(0, 8)}…（${reply.length} 字元）` : `回覆 ${reply}`;
}

function agentLog(entry) {
  const isCode = entry.verb === 'mth' && entry.code !== null && entry.error === undefined;
  logRow({
    source: 'agent',
    command: `${entry.verb} ${entry.command}`,
    code: entry.code,
    message: entry.error || isCode ? entry.message : shortReply(entry.reply ?? ''),
    ok: entry.error === undefined && (entry.code === null || entry.code === 0 || entry.command === 'GetReaderNumber'),
  });
}

// notice(message, kind, code, section): the failure of the last step, shown in that step's own section and
// scrolled into view; data-kind is the NobrixError's kind ('agent' for an answer of the agent that is not
// success, 'page' for the page's own checks), data-code the agent's code. notice('') hides it.
function notice(message, kind = '', code = '', section = null) {
  const element = $('notice');
  element.textContent = message;
  element.hidden = !message;
  element.dataset.kind = kind;
  element.dataset.code = code;
  if (!message || !section) return;
  section.append(element);
  element.scrollIntoView({ block: 'center' });
}

function permissionBanner(show) {
  $('permission-banner').textContent = show ? '請在瀏覽器的提示中選擇「允許」，讓本網頁使用這部電腦上的恆岳銀行晶片金融卡安控元件。' : '';
  $('permission-banner').hidden = !show;
}

// windowWaiting(info): while a window of the agent (an entry dialog, the re-insert confirmation) waits for
// the customer, the running step says so and where to look; windowWaiting(null) hides it.
function windowWaiting(info) {
  const element = $('window-waiting');
  element.textContent = info ? info.text : '';
  element.hidden = !info;
  element.dataset.command = info ? info.command : '';
  if (!info || !state.section) return;
  state.section.append(element);
  element.scrollIntoView({ block: 'center' });
}

function agentStatus(kind, info) {
  if (kind === 'permission-prompt') permissionBanner(true);
  else if (kind === 'window-waiting') windowWaiting(info);
  else if (kind === 'window-closed') windowWaiting(null);
}

// verdict(id, text, ok): the bank's verdict as it wrote it; ok null shows no mark (no verdict yet).
function verdict(id, text, ok) {
  const element = $(id);
  element.textContent = text;
  element.className = ok === null ? '' : ok ? 'good' : 'bad';
}

// facts(id, [[key, value], ...]): a list of labelled values; each <dd> keeps its key and raw value in
// data-key and data-value, its text is the value as the customer reads it.
function facts(id, pairs) {
  const list = $(id);
  list.replaceChildren();
  const order = Object.keys(LABELS);
  const rank = (key) => (order.includes(key) ? order.indexOf(key) : order.length);
  for (const [key, value] of [...pairs].sort((a, b) => rank(a[0]) - rank(b[0]))) {
    if (value === undefined || value === null || value === '' || typeof value === 'object') continue;
    const dt = document.createElement('dt');
    dt.textContent = LABELS[key] || key;
    const dd = document.createElement('dd');
    dd.dataset.key = key;
    dd.dataset.value = String(value);
    dd.textContent = display(key, String(value));
    list.append(dt, dd);
  }
}

// Labels, in the order the facts are shown.
const LABELS = {
  debitBank: '轉出銀行', debitAccount: '轉出帳號', payeeBank: '轉入銀行', payeeAccount: '轉入帳號',
  payeeMode: '轉入方式', taxType: '稅別', taxItem: '稅目', taxCode: '繳款類別', taxOffice: '稽徵機關代號',
  paymentNumber: '銷帳編號', identity: '身分證字號或統一編號', identityNumber: '身分證字號或統一編號',
  dueDate: '繳納截止日', amount: '金額', transactionCode: '交易代碼', dateTime: '交易時間',
  journalNumber: '銀行交易編號', account: '帳號', balance: '餘額', snum: '交易序號', tac: '交易驗證碼（TAC）',
  record: '交易資料',
};

const PAYEE_MODES = { 0: '約定轉入帳號', 1: '非約定常用帳號', 2: '非約定帳號' };

function display(key, value) {
  if ((key === 'amount' || key === 'balance') && /^\d+$/.test(value)) return `新臺幣 ${Number(value).toLocaleString('en-US')} 元`;
  if (key === 'dateTime' && /^\d{14}$/.test(value)) {
    return `${value.slice(0, 4)}/${value.slice(4, 6)}/${value.slice(6, 8)} ${value.slice(8, 10)}:${value.slice(10, 12)}:${value.slice(12)}`;
  }
  if (key === 'payeeMode' && PAYEE_MODES[value]) return PAYEE_MODES[value];
  return value;
}

// ---------------------------------------------------------------------------------------------------------
// The bank's API and the agent

const BANK_REFUSALS = {
  401: '銀行主機已結束這次的連線，請重新整理網頁後再試一次。',
  409: '交易步驟順序不符，請從該項交易的第一個按鈕重新開始。',
  503: '銀行主機忙碌中，請稍後再試。',
};

async function bank(path, body) {
  const init = body === undefined
    ? { method: 'GET', credentials: 'same-origin' }
    : { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) };
  let data = {};
  let status = 0;
  try {
    const response = await fetch(`/api/${path}`, init);
    status = response.status;
    data = await response.json().catch(() => ({}));
  } catch {
    logRow({ source: 'bank', command: path, code: null, message: '無法連線到銀行主機', ok: false });
    throw new StepError('無法連線到銀行主機，請稍後再試。');
  }
  const ok = status === 200 && data.ok !== false;
  logRow({ source: 'bank', command: path, code: status, message: data.verdict || data.error || (ok ? '成功' : '失敗'), ok });
  // The bank's error sentence (English, for developers) stays in the call log; the customer reads this.
  if (status !== 200) throw new StepError(BANK_REFUSALS[status] || `銀行主機無法處理此步驟（HTTP ${status}），請稍後再試。`);
  return data;
}

const agent = new NobrixAgent({
  onCall: agentLog,
  onStatus: agentStatus,
});

async function mthOk(command, ...args) {
  const result = await agent.mth(command, ...args);
  if (!result.ok) throw new StepError(result.message, result.code);
  return result;
}

async function ensureAgent() {
  if (state.connected) return;
  $('agent-state').dataset.state = 'busy';
  $('agent-state').textContent = '恆岳銀行晶片金融卡安控元件：連線中…';
  try {
    const address = await agent.connect();
    const version = await agent.get('GetAPIVersion');
    state.connected = true;
    $('agent-state').dataset.state = 'connected';
    $('agent-state').textContent = `恆岳銀行晶片金融卡安控元件：已連線（版本 ${version}）`;
    $('connect-result').textContent = `已連線 ${address}，版本 ${version}`;
    $('step-connect').dataset.state = 'done';
  } catch (e) {
    disconnected();
    throw e;
  } finally {
    permissionBanner(false);
  }
}

// The agent could not be reached (or answered nothing in time): the next step searches for it again.
function disconnected() {
  state.connected = false;
  agent.address = null;
  $('agent-state').dataset.state = 'failed';
  $('agent-state').textContent = '恆岳銀行晶片金融卡安控元件：無法連線';
  $('connect-result').textContent = '未連線（原因見下方的說明）';
  $('step-connect').dataset.state = 'failed';
}

// The session-key steps: the bank authenticates the agent and hands over a fresh session key (its hash and
// the key wrapped for the agent), which the bank then uses for the journey's arguments.
async function sessionKeys() {
  const start = await bank('session/start', {});
  const a = start.args;
  await mthOk('VerifyRN1andGenerateRN2', a.a3, a.a4, a.a5, a.a6);
  const encryptRN2 = await agent.get('GetEncryptRN2');
  const encryptHashRN2 = await agent.get('GetEncryptHashRN2');
  const sessionKeyHash = await agent.get('GetSessionKeyHash');
  const finish = await bank('session/finish', { encryptRN2, encryptHashRN2, sessionKeyHash });
  if (!finish.ok) throw new StepError(`銀行無法驗證恆岳銀行晶片金融卡安控元件：${finish.verdict}`);
}

function requireCard() {
  if (!state.cardReady) throw new StepError('請先在「讀卡機與晶片卡」讀取晶片卡。');
}

function readPin(id) {
  const input = $(id);
  const pin = input.value;
  input.value = '';
  if (!/^\d{6,12}$/.test(pin)) throw new StepError('請輸入 6 至 12 位數字的晶片卡密碼。');
  return pin;
}

// args.a<from> .. args.a<to> in order, with the page's own values where given.
function argList(args, from, to, own = {}) {
  const list = [];
  for (let i = from; i <= to; ++i) list.push(own[`a${i}`] ?? args[`a${i}`] ?? null);
  return list;
}

// ---------------------------------------------------------------------------------------------------------
// Steps

// runStep(sectionId, body): one step at a time; the section shows busy, done or failed, a failure's
// message goes to the notice bar.
async function runStep(sectionId, body, phase = '') {
  if (state.busy) return;
  state.busy = true;
  const section = $(sectionId);
  state.section = section;
  section.dataset.state = 'busy';
  section.dataset.phase = phase;
  notice('');
  refreshButtons();
  try {
    await ensureAgent();
    await body();
    section.dataset.state = 'done';
  } catch (e) {
    section.dataset.state = 'failed';
    if (e instanceof NobrixError && e.kind !== 'request' && e.kind !== 'reply') disconnected();
    if (e instanceof NobrixError) notice(e.message, e.kind, '', section);
    else if (e instanceof StepError) notice(e.message, e.code === '' ? 'page' : 'agent', e.code, section);
    else {
      notice(`頁面發生錯誤：${e && e.message}`, 'page', '', section);
      console.error(e);
    }
  } finally {
    state.busy = false;
    refreshButtons();
  }
}

function refreshButtons() {
  const idle = !state.busy;
  for (const id of ['connect', 'list-readers', 'pin-verify', 'transfer-start', 'fee-start', 'tax-start', 'inquiry-start']) {
    $(id).disabled = !idle;
  }
  $('reader-select').disabled = !idle || state.readers.length === 0;
  $('connect-card').disabled = !idle || !$('reader-select').value;
  for (const journey of ['transfer', 'fee', 'tax']) $(`${journey}-confirm`).disabled = !idle || !state.pending[journey];
  const positions = state.inquiry ? state.inquiry.positions.length : 0;
  $('inquiry-submit').disabled = !idle || !state.inquiry || positions < 6;
  $('inquiry-clear').disabled = !idle || !state.inquiry;
  for (const key of $('inquiry-keypad').children) key.disabled = !idle || !state.inquiry || positions >= 12;
}

async function listReaders() {
  state.readers = [];
  await mthOk('ListReaders');
  const count = Number(await agent.call('mth', 'GetReaderNumber'));
  for (let i = 0; i < count && i < 16; ++i) {
    const name = await agent.get('GetReaderName', i);
    if (name) state.readers.push(name);
  }
  const select = $('reader-select');
  select.replaceChildren(...(state.readers.length ? state.readers : ['（找不到讀卡機）']).map((name) => {
    const option = document.createElement('option');
    option.value = state.readers.length ? name : '';
    option.textContent = name;
    return option;
  }));
  if (!state.readers.length) throw new StepError('找不到讀卡機，請連接讀卡機後再試。');
}

async function readCard() {
  state.cardReady = false;
  const reader = $('reader-select').value;
  await mthOk('ConnectCard', reader);
  state.reader = reader;
  state.serial = await agent.get('GetRespData');
  $('card-serial').textContent = state.serial || '—';
  $('card-issuer').textContent = (await agent.get('GetIssuerBank')) || '—';
  $('card-remark').textContent = (await agent.get('GetICCRemark')) || '—';
  $('card-status').textContent = (await agent.get('GetCardStatus')) || '—';
  await sessionKeys();
  const card = await bank('card', { reader, serial: state.serial });
  verdict('card-verdict', card.verdict, card.ok);
  if (!card.ok) throw new StepError(`銀行不接受此晶片卡：${card.verdict}`);
  $('card-holder').textContent = card.holder || '—';
  const accounts = card.accounts || [];
  $('card-accounts').textContent = accounts.map((a) => `${a.account}${a.name ? `（${a.name}）` : ''}`).join('、') || '—';
  $('inquiry-account').replaceChildren(...accounts.map((a) => {
    const option = document.createElement('option');
    option.value = a.account;
    option.textContent = `${a.account}${a.name ? ` ${a.name}` : ''}`;
    return option;
  }));
  state.cardReady = true;
}

async function verifyPin() {
  requireCard();
  const pin = readPin('pin-input');
  await sessionKeys();
  const { args } = await bank('pin', { pin });
  const result = await agent.mth('VerifyPINProc3', args.a3, args.a4, args.a5);
  const answer = await bank('pin/result', { code: result.code });
  verdict('pin-verdict', answer.verdict, answer.ok && result.ok);
  if (!result.ok) throw new StepError(result.message, result.code);
  if (!answer.ok) throw new StepError(`銀行未通過驗證：${answer.verdict}`);
}

// The three dialog journeys: their agent commands and how their entries read.
const JOURNEYS = {
  transfer: { dialog: 'TransferComm', proc: 'TransferProc' },
  fee: { dialog: 'PayFeeComm', proc: 'PayFeeProc' },
  tax: { dialog: 'PaymentComm', proc: 'PaymentProc' },
};

async function startJourney(name) {
  requireCard();
  const journey = JOURNEYS[name];
  state.pending[name] = null;
  facts(`${name}-entry`, []);
  facts(`${name}-result`, []);
  verdict(`${name}-verdict`, '—', null);
  await sessionKeys();
  const { args } = await bank(`${name}/dialog`, {});
  await mthOk(journey.dialog, args.a3, args.a4, args.a5);
  const clear = await agent.get('GetClearAccountInfo');
  const encrypted = await agent.get('GetEncAccountInfo');
  const entry = await bank(`${name}/entry`, { clear, encrypted });
  verdict(`${name}-verdict`, entry.verdict, entry.ok);
  if (!entry.ok) throw new StepError(`銀行不接受此筆資料：${entry.verdict}`);
  facts(`${name}-entry`, Object.entries(entry.entry || {}));
  state.pending[name] = entry.args;
  $(`${name}-pin`).focus();
}

// Sends the agent's transaction result to the bank in every case (the bank journals failures too).
async function reportResult(path, result, resultId, verdictId) {
  let snum = '';
  let tac = '';
  let respData = '';
  if (result.ok) {
    snum = await agent.get('GetRespSNUM');
    tac = await agent.get('GetRespTAC');
    respData = await agent.get('GetRespData');
  }
  const answer = await bank(path, { code: result.code, snum, tac, respData });
  verdict(verdictId, answer.verdict, answer.ok && result.ok);
  facts(resultId, [['snum', snum], ['tac', tac], ['record', answer.record], ['account', answer.account],
    ['balance', answer.balance]]);
  if (!result.ok) throw new StepError(result.message, result.code);
  if (!answer.ok) throw new StepError(`銀行未通過驗證：${answer.verdict}`);
  return answer;
}

async function confirmJourney(name) {
  const args = state.pending[name];
  if (!args) throw new StepError('請先輸入交易資料。');
  const pin = readPin(`${name}-pin`);
  state.pending[name] = null;
  await mthOk('ConnectCard', state.reader);
  const result = await agent.mth(JOURNEYS[name].proc, ...argList(args, 3, 13, { a12: pin }));
  await reportResult(`${name}/result`, result, `${name}-result`, `${name}-verdict`);
}

// Account inquiry: the page's own keypad, whose key i shows the bank's digit keypad[i]; only the positions
// pressed leave the page.
async function startInquiry() {
  requireCard();
  state.inquiry = null;
  $('inquiry-pad').hidden = true;
  facts('inquiry-result', []);
  verdict('inquiry-verdict', '—', null);
  await sessionKeys();
  const account = $('inquiry-account').value;
  const start = await bank('inquiry/start', account ? { account } : {});
  const keypad = $('inquiry-keypad');
  keypad.replaceChildren(...Array.from(String(start.keypad), (digit, i) => {
    const key = document.createElement('button');
    key.id = `inquiry-key-${i}`;
    key.className = 'key';
    key.textContent = digit;
    key.addEventListener('click', () => pressKey(i));
    return key;
  }));
  state.inquiry = { args: start.args, positions: '' };
  showPositions();
  $('inquiry-pad').hidden = false;
}

function pressKey(position) {
  if (!state.inquiry || state.inquiry.positions.length >= 12) return;
  state.inquiry.positions += String(position);
  showPositions();
  refreshButtons();
}

function showPositions() {
  const n = state.inquiry ? state.inquiry.positions.length : 0;
  $('inquiry-pin-display').textContent = n ? '●'.repeat(n) : '請輸入密碼';
}

async function submitInquiry() {
  if (!state.inquiry) throw new StepError('請先按「開始查詢」。');
  const { args, positions } = state.inquiry;
  state.inquiry = null;
  $('inquiry-pad').hidden = true;
  await mthOk('ConnectCard', state.reader);
  const result = await agent.mth('AccountInquiryProc2', ...argList(args, 3, 13, { a11: positions }));
  await reportResult('inquiry/result', result, 'inquiry-result', 'inquiry-verdict');
}

// ---------------------------------------------------------------------------------------------------------
// Wiring

function on(id, sectionId, body, phase) {
  $(id).addEventListener('click', () => runStep(sectionId, body, phase));
}

on('connect', 'step-connect', async () => {}, 'connect');
on('list-readers', 'step-card', listReaders, 'readers');
on('connect-card', 'step-card', readCard, 'card');
on('pin-verify', 'step-pin', verifyPin, 'result');
for (const name of Object.keys(JOURNEYS)) {
  on(`${name}-start`, `step-${name}`, () => startJourney(name), 'entry');
  on(`${name}-confirm`, `step-${name}`, () => confirmJourney(name), 'result');
}
on('inquiry-start', 'step-inquiry', startInquiry, 'keypad');
on('inquiry-submit', 'step-inquiry', submitInquiry, 'result');
$('inquiry-clear').addEventListener('click', () => {
  if (state.inquiry) state.inquiry.positions = '';
  showPositions();
  refreshButtons();
});
$('reader-select').addEventListener('change', refreshButtons);
// Enter in a PIN field presses its step's button.
for (const row of document.querySelectorAll('[data-button]')) {
  row.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    const button = $(row.dataset.button);
    if (!button.disabled) button.click();
  });
}
// The PIN fields are text fields masked by CSS, which no password manager takes for a password; where a
// browser cannot mask a text field, they become password fields rather than show the PIN.
if (!globalThis.CSS?.supports?.('-webkit-text-security', 'disc')) {
  for (const input of document.querySelectorAll('input.pin')) input.type = 'password';
}

async function load() {
  refreshButtons();
  try {
    const config = await (await fetch('/api/config')).json();
    // Where the bank's server was told the agent listens; the other ports are searched when it is not there.
    if (config.agent) agent.tryFirst = config.agent;
    if (config.bankName) {
      $('bank-name').textContent = config.bankName;
      document.title = `${config.bankName} 網路ATM`;
    }
  } catch { /* the page works without the bank's name */ }
  // Connect at once only where the browser will not ask (granted), or to explain a refusal (denied);
  // otherwise the first click connects, so that the browser may ask the customer.
  const permission = await agent.permission();
  if (permission === 'granted' || permission === 'denied') runStep('step-connect', async () => {}, 'connect');
}

load();
