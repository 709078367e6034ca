// nobrix.js: calls the Nobrix chip-card agent from a bank's web page. One ES module, no dependencies;
// copy it next to your page.
//
//   import { NobrixAgent, describeCode } from './nobrix.js';
//   const agent = new NobrixAgent({ onCall: (entry) => console.log(entry) });
//   button.addEventListener('click', async () => {    // the first call from a click (see below)
//     try {
//       await agent.connect();                         // finds the agent on 127.0.0.1:57621..57630
//       const listed = await agent.mth('ListReaders'); // { code: 0, ok: true, message: '成功（代碼 0）', ... }
//       const reader = await agent.get('GetReaderName', 0);
//       const connected = await agent.mth('ConnectCard', reader);
//       if (!connected.ok) show(connected.message);    // e.g. '讀卡機中沒有晶片卡（代碼 -2146435060）'
//     } catch (e) {
//       show(e.message);                               // a NobrixError: the agent could not be reached
//     }
//   });
//
// The agent is an HTTPS server on 127.0.0.1, on the first free port of 57621 to 57630. Every call is one
// request with the parameters a0 (this page's origin), a1 (the verb, "mth" or "get"), a2 (the command) and
// a3, a4, ... (the command's arguments, URL-encoded UTF-8; null or undefined sends an absent argument).
// Requests go as GET with a query string (the default), or as a multipart/form-data POST (option method:
// 'POST'). Both arrive whole: Chromium sends a POST body of more than a few hundred bytes in a TLS record of
// its own, and the agent reads on until the body its Content-Length announces is there (an agent older than
// that answered such a POST 4099, without parameters). GET stays the default: a GET of 60,000 bytes arrives
// whole (measured with Debian's Chromium 156).
//
// Replies: agent.mth() resolves to a Result { code, ok, text, message, detail, reply, fields } for every
// answer of the agent, also a failing one (text is Traditional Chinese for the customer, message the same
// with the code, detail English for developers, reply the raw text, fields the JSON objects' values when
// the agent answers JSON).
// agent.get() resolves to the reply text ("" when the command failed: agent.lastError() then tells why).
// Only failures to reach the agent reject, with a NobrixError { kind, message, detail }:
//   'unreachable'        the request failed in the browser: the agent is not running, or the browser does
//                        not trust the agent's certificate (run KelvNobrixAgent --self-test); a browser
//                        reports both the same way, so the message names both
//   'permission-denied'  the browser's local-network permission for this site is denied; the message says
//                        how the customer allows it
//   'permission-pending' the customer did not answer the browser's permission prompt in time
//   'timeout'            no answer within the call's time limit (entry dialogs have a long one, since
//                        they wait for the customer; while a dialog is open the agent answers nothing else)
//   'reply'              the answer was not what the command replies (wrong server, HTTP error, no code)
//   'request'            the call itself was wrong (a command name with other characters than letters and
//                        digits, too many arguments, text that is not valid UTF-16, or a request larger than
//                        the agent reads: "request too large", never sent, since the agent would not answer)
//
// Local-network permission: a public bank page may reach 127.0.0.1 only when the customer allows it (the
// browser asks "Access other apps and services on this device"), unless the bank's managed policy allows the
// site. Make the first call from a user gesture (a click): a browser asks only then. In Chromium the call
// that raised the prompt fails even when the customer allows it; this module waits for the answer and, once
// granted, sends that call once more. A call is repeated only in that case, when the browser blocked it before
// it left the page, so no command ever reaches the agent twice. agent.permission() tells the state
// ('granted', 'denied', 'prompt', or 'unknown' where the browser has no such permission or the page itself is
// on 127.0.0.1 or localhost); a page can connect at load when it is 'granted' and otherwise offer a button.

export const AGENT_HOST = '127.0.0.1';
export const AGENT_PORTS = Object.freeze([57621, 57622, 57623, 57624, 57625, 57626, 57627, 57628, 57629, 57630]);
export const AGENT_IDENTITY = 'KELVNobrix4970367318';

// Time limits in milliseconds. Entry dialogs wait for the customer (their own countdown is 300 s unless the
// dialog description sets another); the card re-insert confirmation has 30 s, PIN pads their own time.
export const TIMEOUTS = Object.freeze({ probe: 3000, call: 20000, confirm: 120000, dialog: 660000, permission: 120000 });

// How long a call that may open a window of the agent runs before onStatus('window-waiting') tells the page
// that a window is waiting for the customer: an entry dialog opens at once; a card command answers within
// a second or two unless it shows the re-insert confirmation.
export const WINDOW_HINT_DELAYS = Object.freeze({ dialog: 1500, confirm: 3000 });

const ENTRY_DIALOG_COMMANDS = new Set(['TransferComm', 'PayFeeComm', 'PaymentComm']);
// Commands that may show the re-insert confirmation or wait on a PIN pad.
const CONFIRM_COMMANDS = new Set([
  'TransferProc', 'TransferProcSnd', 'PayFeeProc', 'PayFeeProcSnd', 'PaymentProc', 'PaymentProcSnd',
  'AccountTransfer', 'AccountTransferSnd', 'AccountPayFee', 'AccountPayFeeSnd',
  'VerifyPINSnd', 'VerifyPINProc3', 'ChangePINSnd', 'ChangePIN', 'ChangePINProc1', 'ChangePINProc3',
  'WriteRecordWithSNUMTACProc', 'WriteRecordWithSNUMTACSndProc',
]);

// The request path of GET calls: the agent takes parameters from the query string when the request target
// is 14 characters or longer (always so with a0, a1 and a2), from the multipart body otherwise; POST goes
// to "/" so that its body is read.
const GET_PATH = '/x';
const POST_PATH = '/';
const MAX_PARAMETERS = 20;  // the agent keeps 20 parameters of a request: a0, a1, a2 and 17 arguments
// The agent reads at most 655,360 bytes of a request, headers included, and answers nothing at all to a
// longer one. The browser adds headers of its own (Host, User-Agent, Origin, Accept, Sec-Fetch-*, ...):
// REQUEST_HEADROOM keeps room for them, so a request this module sends always arrives whole.
export const MAX_REQUEST_BYTES = 655360;
const REQUEST_HEADROOM = 8192;

export class NobrixError extends Error {
  constructor(kind, message, detail, extra = {}) {
    super(message);
    this.name = 'NobrixError';
    this.kind = kind;
    this.detail = detail;
    Object.assign(this, extra);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Result codes

const SELF_TEST = 'KelvNobrixAgent --self-test';

// [text for the customer, detail for developers], by code.
const CODE_TEXTS = new Map([
  [0, ['成功', 'success']],
  [-1, ['無法列出讀卡機，請確認智慧卡服務（pcscd）已啟動', 'the reader layer failed: no PC/SC library, the reader listing failed (ListReaders), or the card answered without a status word']],
  [0x1001, ['交易資料不完整或格式不正確', 'too few parameters, or a value that does not convert (not decimal, not hex, does not decipher)']],
  [0x1002, ['交易資料長度不正確', 'a value of the wrong length']],
  [0x1003, ['缺少必要的交易資料（例如未選擇讀卡機）', 'a required value is missing (the verb, the reader name, a text)']],
  [0x1004, ['銀行亂數長度與宣告不符', 'RN1 text length differs from its declared length']],
  [0x1005, ['銀行簽章長度與宣告不符', 'signature text length differs from its declared length']],
  [0x1006, ['資料不是正確的十六進位格式', 'a hexadecimal text does not decode']],
  [0x1101, ['該位置沒有讀卡機', 'GetReaderName: no reader at that index']],
  [0x1102, ['晶片卡正由另一個瀏覽器使用中，請關閉該瀏覽器後再試', 'the card session belongs to another browser that is still running']],
  [0x1103, ['本網站未獲授權使用恆岳銀行晶片金融卡安控元件', 'origin refused: this page\'s origin is not in the agent\'s allowed list']],
  [0x1200, ['無法選取晶片卡的金融應用程式', 'SELECT of the card application failed']],
  [0x1201, ['無法選取晶片卡檔案', 'SELECT of an elementary file failed']],
  [0x1202, ['無法讀取晶片卡資料', 'READ RECORD failed']],
  [0x1203, ['晶片卡密碼已鎖住，請洽發卡銀行', 'the card answered 6620 to VERIFY (PIN blocked)']],
  [0x1204, ['晶片卡拒絕此筆交易', 'the card answered 6610 to the transaction record']],
  [0x1205, ['晶片卡交易授權失敗', 'the transaction record command failed']],
  [0x1206, ['晶片卡密碼錯誤', 'the card answered 6608 to VERIFY (wrong PIN)']],
  [0x1208, ['無法讀取晶片卡卡號', 'the card serial number could not be read']],
  [0x1209, ['新密碼寫入失敗', 'writing the new PIN failed']],
  [0x1301, ['工作金鑰解密失敗', 'a wrapped session key or RN1 does not decipher under the agent\'s key']],
  [0x1302, ['亂數加密失敗', 'enciphering RN2 failed']],
  [0x1303, ['亂數簽章失敗', 'signing RN2 failed']],
  [0x1304, ['銀行簽章驗證失敗', 'the bank\'s signature over RN1 does not verify']],
  [0x1305, ['資料解密失敗', 'a DES or triple-DES step failed (masked PIN, dialog list, entry text)']],
  [0x1306, ['工作金鑰檢查值不符', 'SHA-256 of the session key differs from the hash given']],
  [0x1401, ['恆岳銀行晶片金融卡安控元件記憶體不足', 'no memory in the agent']],
  [0x1402, ['您非使用原登入之晶片卡', 'the card in the reader is not the expected card']],
  [0x1403, ['交易已取消', 'cancelled: by the customer, on the PIN pad (69F0), or the re-insert confirmation timed out']],
  [0x1501, ['晶片卡卡號不符', 'CheckCardSerialNumber: another serial number']],
  [0x1502, ['該位置沒有帳號', 'GetEF1001Account, GetEF1002Account: no account at that index']],
  [0x1506, ['輸入時間已到，交易自動取消', 'an entry dialog\'s countdown ran out']],
  [0x1001002, ['工作金鑰資料長度不正確', 'entry dialog: hash not 64 characters, or wrapped key not 512 or 510']],
  [0x1001003, ['缺少交易畫面的設定資料', 'entry dialog: no dialog description given']],
  [0x3000, ['加解密參數錯誤', 'crypto: a required argument is missing']],
  [0x3001, ['加密資料長度錯誤', 'crypto: unpadded data not a multiple of 8 bytes']],
  [0x3002, ['解密資料填充錯誤', 'crypto: padding byte greater than 8']],
  [0x300D, ['簽章不符', 'crypto: signature does not match']],
  [0x300E, ['恆岳銀行晶片金融卡安控元件記憶體不足', 'crypto: no memory while reading a key']],
  [0x3011, ['雜湊值長度錯誤', 'crypto: digest of the wrong length, or signature over 256 bytes']],
  [0x3012, ['雜湊演算法錯誤', 'crypto: unknown hash type']],
  [0x3013, ['金鑰格式錯誤', 'crypto: a key element is not an INTEGER']],
  [0x3020, ['恆岳銀行晶片金融卡安控元件缺少內建金鑰', 'protection: no protection keys installed']],
  [0x3021, ['恆岳銀行晶片金融卡安控元件內建金鑰錯誤', 'protection: a key value has a bad length or character']],
  [0x3022, ['恆岳銀行晶片金融卡安控元件輸出空間不足', 'protection: output buffer too small']],
]);

// PC/SC codes by their unsigned value.
const PCSC_TEXTS = new Map([
  [0x80100001, ['智慧卡服務內部錯誤', 'SCARD_F_INTERNAL_ERROR']],
  [0x80100003, ['與晶片卡的連線已失效，請重新連接晶片卡', 'SCARD_E_INVALID_HANDLE']],
  [0x80100008, ['智慧卡服務緩衝區不足', 'SCARD_E_INSUFFICIENT_BUFFER']],
  [0x80100009, ['找不到指定的讀卡機', 'SCARD_E_UNKNOWN_READER']],
  [0x8010000B, ['晶片卡正被其他程式使用中', 'SCARD_E_SHARING_VIOLATION']],
  [0x8010000C, ['讀卡機中沒有晶片卡，請插入晶片卡', 'SCARD_E_NO_SMARTCARD']],
  [0x8010000F, ['晶片卡通訊協定不符', 'SCARD_E_PROTO_MISMATCH']],
  [0x80100013, ['與智慧卡服務（pcscd）的通訊中斷，請重新啟動智慧卡服務', 'SCARD_F_COMM_ERROR']],
  [0x80100017, ['讀卡機無法使用，請重新連接讀卡機', 'SCARD_E_READER_UNAVAILABLE']],
  [0x8010001D, ['智慧卡服務（pcscd）未啟動', 'SCARD_E_NO_SERVICE']],
  [0x8010001E, ['智慧卡服務（pcscd）已停止', 'SCARD_E_SERVICE_STOPPED']],
  [0x8010002E, ['找不到讀卡機，請連接讀卡機', 'SCARD_E_NO_READERS_AVAILABLE']],
  [0x80100066, ['晶片卡沒有回應，請重新插入晶片卡', 'SCARD_W_UNRESPONSIVE_CARD']],
  [0x80100067, ['晶片卡未通電，請重新插入晶片卡', 'SCARD_W_UNPOWERED_CARD']],
  [0x80100068, ['晶片卡已重置，請重新連接晶片卡', 'SCARD_W_RESET_CARD']],
  [0x80100069, ['晶片卡已被取出，請插入晶片卡', 'SCARD_W_REMOVED_CARD']],
  [0x8010006A, ['智慧卡服務拒絕了這位使用者，請在這台電腦的桌面登入後再試', 'SCARD_W_SECURITY_VIOLATION']],
]);

function hex(value, digits) {
  return value.toString(16).toUpperCase().padStart(digits, '0');
}

// describeCode(code) -> { code, ok, text, message, detail }: text is the customer's sentence in Traditional
// Chinese, message the same followed by the code, detail an English explanation for developers.
export function describeCode(code) {
  const n = Number(code);
  if (!Number.isInteger(n)) {
    return { code, ok: false, text: '恆岳銀行晶片金融卡安控元件回覆無法辨識', message: '恆岳銀行晶片金融卡安控元件回覆無法辨識', detail: `not a result code: ${String(code)}` };
  }
  let entry = CODE_TEXTS.get(n);
  let label = String(n);
  if (!entry && n < 0) {
    // PC/SC codes have the high bit set and reach the page as negative numbers.
    const unsigned = n >>> 0;
    label = `${n} / 0x${hex(unsigned, 8)}`;
    entry = PCSC_TEXTS.get(unsigned) || ['讀卡機或智慧卡服務錯誤', `PC/SC error 0x${hex(unsigned, 8)}`];
    if (PCSC_TEXTS.has(unsigned)) entry = [entry[0], `PC/SC ${entry[1]} (0x${hex(unsigned, 8)})`];
  } else if (!entry && n >= 0x6000 && n <= 0x6FFF) {
    // Card status words that no operation maps arrive as SW1 x 256 + SW2.
    label = `${n} / SW ${hex(n, 4)}`;
    entry = ['晶片卡回應錯誤', `the card answered status word ${hex(n, 4)}`];
  } else if (!entry) {
    entry = ['恆岳銀行晶片金融卡安控元件回報未知的錯誤', `unknown result code ${n} (0x${hex(n >>> 0, 4)})`];
  }
  const [text, detail] = entry;
  return { code: n, ok: n === 0, text, message: `${text}（代碼 ${label}）`, detail };
}

// ---------------------------------------------------------------------------------------------------------
// Requests

// Characters of a0 that go as they are (an origin needs no others); any other is percent-encoded. The agent
// takes a0, a1 and a2 without decoding them.
const ORIGIN_SAFE = /^[A-Za-z0-9\-._~:/[\]]$/;
const NAME_PATTERN = /^[A-Za-z0-9]+$/;

function encodeOrigin(origin) {
  let out = '';
  for (const ch of String(origin ?? '')) out += ORIGIN_SAFE.test(ch) ? ch : encodeURIComponent(ch);
  return out;
}

function encodeArgument(value, index) {
  if (value === null || value === undefined) return '';
  try {
    // The agent URL-decodes arguments ("+" is a blank, %XX a byte) and reads the bytes as UTF-8.
    return encodeURIComponent(String(value));
  } catch {
    throw new NobrixError('request', '交易資料含有無法傳送的字元', `argument a${index} is not valid UTF-16 text`);
  }
}

// requestParameters(origin, verb, command, args) -> the encoded values of a0, a1, a2, a3, ... in order.
export function requestParameters(origin, verb, command, args = []) {
  if (!NAME_PATTERN.test(String(verb)) || !NAME_PATTERN.test(String(command))) {
    throw new NobrixError('request', '交易指令名稱不正確', `verb and command must be letters and digits: ${verb} ${command}`);
  }
  if (3 + args.length > MAX_PARAMETERS) {
    throw new NobrixError('request', '交易資料過多', `at most ${MAX_PARAMETERS - 3} arguments, got ${args.length}`);
  }
  return [encodeOrigin(origin), String(verb), String(command), ...args.map((v, i) => encodeArgument(v, i + 3))];
}

// buildQueryTarget(values) -> "/x?a0=...&a1=...&a2=...": the GET request target.
export function buildQueryTarget(values) {
  return `${GET_PATH}?${values.map((v, i) => `a${i}=${v}`).join('&')}`;
}

// buildMultipart(values, boundary) -> { body, contentType }: one form-data part per parameter, its value the
// part's single line. The boundary holds "+", which no encoded value contains.
export function buildMultipart(values, boundary = randomBoundary()) {
  let body = '';
  values.forEach((v, i) => {
    body += `--${boundary}\r\nContent-Disposition: form-data; name="a${i}"\r\n\r\n${v}\r\n`;
  });
  body += `--${boundary}--\r\n`;
  return { body, contentType: `multipart/form-data; boundary=${boundary}` };
}

function randomBoundary() {
  const bytes = new Uint8Array(12);
  globalThis.crypto.getRandomValues(bytes);
  return `nobrix+${Array.from(bytes, (b) => hex(b, 2)).join('')}`;
}

// A request of `bytes` (as built, before the browser's own headers) that the agent could not read whole is
// refused here: the agent would cut it and answer nothing, which would look like an agent that is not there.
function checkRequestSize(command, bytes) {
  if (bytes + REQUEST_HEADROOM <= MAX_REQUEST_BYTES) return;
  throw new NobrixError('request', `交易資料過大，恆岳銀行晶片金融卡安控元件無法接收（${command} 的請求約 ${Math.ceil(bytes / 1024)} KB）`,
    `request too large: ${command} is ${bytes} bytes before the browser's headers; the agent reads at most ` +
    `${MAX_REQUEST_BYTES} bytes of a request and answers nothing to a longer one`, { bytes });
}

// ---------------------------------------------------------------------------------------------------------
// Replies

// parseCode(text) -> the result code of a Code or JSON reply, or null when the text is neither.
export function parseCode(text) {
  const t = String(text).trim();
  if (/^-?\d+$/.test(t)) return Number(t);
  const fields = parseJsonReply(t);
  return fields && Number.isInteger(fields.rtnCode) ? fields.rtnCode : null;
}

// parseJsonReply(text) -> the object of a JSON reply ({ rtnCode, respSNUM, respTAC, ... }), or null. The agent
// does not escape values, so a text that JSON.parse refuses is read key by key.
export function parseJsonReply(text) {
  const t = String(text).trim();
  if (!t.startsWith('{') || !t.endsWith('}')) return null;
  try {
    const value = JSON.parse(t);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    const fields = {};
    const pair = /"(\w+)"\s*:\s*(?:"((?:[^"]|"(?!\s*(?:,\s*"\w+"\s*:|}\s*$)))*)"|(-?\d+))/g;
    for (let m; (m = pair.exec(t)) !== null;) fields[m[1]] = m[3] !== undefined ? Number(m[3]) : m[2];
    return Object.keys(fields).length ? fields : null;
  }
}

// splitList(text) -> the items of a ";;"-separated reply (ListReadersOnly), without empty ones.
export function splitList(text) {
  return String(text).split(';;').filter((item) => item.length > 0);
}

// ---------------------------------------------------------------------------------------------------------
// The agent

// Which time limit of TIMEOUTS a command gets.
function timeoutKind(command) {
  if (ENTRY_DIALOG_COMMANDS.has(command)) return 'dialog';
  if (CONFIRM_COMMANDS.has(command)) return 'confirm';
  return 'call';
}

// What onStatus('window-waiting', hint) hands the page, by kind of call.
const WINDOW_HINTS = {
  dialog: ['交易視窗已開啟，請在該視窗完成操作；若看不到它，請查看工作列或切換視窗。',
    'an entry dialog of the agent is open and waits for the customer; while it is open the agent answers nothing else'],
  confirm: ['恆岳銀行晶片金融卡安控元件可能已開啟確認視窗（例如請您重新插入晶片卡），請在該視窗完成操作；若看不到它，請查看工作列或切換視窗。',
    'a card command is still running: the agent may show its re-insert confirmation, or a PIN pad waits for the customer'],
};

const UNREACHABLE_TEXT =
  '無法連線到恆岳銀行晶片金融卡安控元件。可能原因：(1) 元件未啟動：請從應用程式選單啟動，或重新登入桌面；' +
  `(2) 瀏覽器不信任元件的憑證：請在終端機執行 ${SELF_TEST} 檢查，並依其說明處理。瀏覽器無法分辨這兩種情形。`;
const UNREACHABLE_DETAIL =
  `the request failed in the browser: the agent is not running, or the agent's certificate is not trusted: run ${SELF_TEST} ` +
  '(a fetch TypeError is the same for both)';
const DENIED_TEXT =
  '瀏覽器已封鎖本網頁存取這部電腦上的恆岳銀行晶片金融卡安控元件。請點選網址列左側的網站資訊圖示，' +
  '將「存取這部裝置上的其他應用程式和服務」（本機網路存取）設為「允許」，然後重新整理網頁。';
const DENIED_DETAIL = 'the browser\'s local-network permission (loopback-network) is denied for this site';
const PENDING_TEXT = '請在瀏覽器的提示中選擇「允許」，讓本網頁連線到這部電腦上的恆岳銀行晶片金融卡安控元件，然後再試一次。';
const PENDING_DETAIL = 'the local-network permission prompt was not answered in time';

function isLoopbackHost(host) {
  return typeof host === 'string' && /^(localhost|127\.\d+\.\d+\.\d+|\[::1\])$/i.test(host);
}

export class NobrixAgent {
  // options: address (e.g. 'https://127.0.0.1:57621'; default: search AGENT_PORTS), tryFirst (an address to
  // try before the ports, such as one the bank's server was told; the search goes on when it fails), origin (a0; default
  // location.origin), method ('GET' or 'POST'), timeouts (overrides of TIMEOUTS), onCall(entry) (one entry per
  // call: { verb, command, code, message, reply, ms, error }; arguments are never passed, they may hold
  // secrets), onStatus(kind, info) ('permission-prompt' while the browser asks the customer; 'window-waiting'
  // with { command, text, detail } when a window of the agent waits for the customer, 'window-closed' with
  // { command } when that call ended), windowHintDelays (overrides of WINDOW_HINT_DELAYS), and for tests
  // fetch, permissions and pageIsLoopback.
  constructor(options = {}) {
    this.address = options.address || null;
    this.fixedAddress = Boolean(options.address);
    this.tryFirst = options.tryFirst || null;
    this.origin = options.origin ?? globalThis.location?.origin ?? '';
    this.method = (options.method || 'GET').toUpperCase();
    this.timeouts = { ...TIMEOUTS, ...(options.timeouts || {}) };
    this.onCall = options.onCall || (() => {});
    this.onStatus = options.onStatus || (() => {});
    this.windowHintDelays = { ...WINDOW_HINT_DELAYS, ...(options.windowHintDelays || {}) };
    this.fetchImpl = options.fetch || ((...a) => globalThis.fetch(...a));
    this.permissions = options.permissions !== undefined ? options.permissions : globalThis.navigator?.permissions;
    // A page on the loopback address itself needs no permission to reach the agent, though Chromium
    // reports 'prompt' for it; waiting there for an answer would only delay a failure's explanation.
    this.pageIsLoopback = options.pageIsLoopback ?? isLoopbackHost(globalThis.location?.hostname);
  }

  // permission() -> 'granted' | 'denied' | 'prompt' | 'unknown': the browser's local-network permission for
  // this page ('unknown' when the browser does not know it, as a page on a loopback origin needs none).
  async permission() {
    const status = await this.permissionStatus();
    return status ? status.state : 'unknown';
  }

  async permissionStatus() {
    if (this.pageIsLoopback || !this.permissions?.query) return null;
    try {
      return await this.permissions.query({ name: 'loopback-network' });
    } catch {
      return null;  // a browser that does not know the name
    }
  }

  // connect() -> the agent's address. Searches the ports (or checks the given address) with AtmEcho. Call it
  // first from a click: the browser may ask the customer about the local-network permission.
  async connect() {
    const started = Date.now();
    try {
      const address = await this.search();
      this.log('get', 'AtmEcho', started, { reply: `${AGENT_IDENTITY};;…` });
      return address;
    } catch (error) {
      this.log('get', 'AtmEcho', started, { error });
      throw error;
    }
  }

  async search() {
    const ports = AGENT_PORTS.map((p) => `https://${AGENT_HOST}:${p}`);
    const first = this.tryFirst ? String(this.tryFirst).replace(/\/+$/, '') : null;
    const candidates = this.fixedAddress ? [this.address] : first ? [first, ...ports.filter((a) => a !== first)] : ports;
    const failures = [];
    for (const address of candidates) {
      try {
        const text = await this.send(address, 'get', 'AtmEcho', [], this.timeouts.probe);
        if (text.startsWith(`${AGENT_IDENTITY};;`)) {
          this.address = address;
          return address;
        }
        failures.push(new NobrixError('reply', '連線到的程式不是恆岳銀行晶片金融卡安控元件',
          `${address} answered AtmEcho with ${JSON.stringify(text.slice(0, 40))}`));
      } catch (e) {
        // A refused permission or an unanswered prompt holds for every port: no use trying the others.
        if (e.kind === 'permission-denied' || e.kind === 'permission-pending' || e.kind === 'request') throw e;
        failures.push(e);
      }
    }
    // A port that held the call (an agent busy with a dialog) says more than one that refused it.
    const found = failures.find((e) => e.kind === 'timeout') || failures.find((e) => e.kind === 'reply');
    if (found) throw found;
    throw new NobrixError('unreachable', UNREACHABLE_TEXT, `${UNREACHABLE_DETAIL}; tried ${candidates.join(', ')}`);
  }

  // mth(command, ...args) -> Result { code, ok, text, message, detail, fields }.
  async mth(command, ...args) {
    const started = Date.now();
    const reply = await this.call('mth', command, args, { log: false });
    const code = parseCode(reply);
    if (code === null) {
      const error = new NobrixError('reply', '恆岳銀行晶片金融卡安控元件回覆無法辨識',
        reply === '' ? `${command}: empty reply (a command name the agent does not know?)` : `${command}: ${JSON.stringify(reply.slice(0, 80))}`);
      this.log('mth', command, started, { error, reply });
      throw error;
    }
    const result = { ...describeCode(code), reply, fields: parseJsonReply(reply) };
    this.log('mth', command, started, { result, reply });
    return result;
  }

  // get(command, ...args) -> the reply text; "" when the command failed (see lastError()) or has nothing.
  async get(command, ...args) {
    return this.call('get', command, args);
  }

  // lastError() -> Result of GetLastError: the code of the most recent failed "get" command or session refusal
  // (a later success does not reset it).
  async lastError() {
    return this.mth('GetLastError');
  }

  // call(verb, command, args, { timeoutMs, method }) -> the reply text.
  async call(verb, command, args = [], options = {}) {
    const started = Date.now();
    let hint = null;
    try {
      if (!this.address) await this.connect();
      hint = this.watchWindow(command);
      const text = await this.send(this.address, verb, command, args, options.timeoutMs ?? this.timeoutFor(command), options.method);
      if (options.log !== false) this.log(verb, command, started, { reply: text });
      return text;
    } catch (error) {
      this.log(verb, command, started, { error });
      throw error;
    } finally {
      hint?.end();
    }
  }

  // While a call that may open a window of the agent is outstanding: after WINDOW_HINT_DELAYS without an
  // answer, onStatus('window-waiting', { command, text, detail }); when the answer (or failure) comes,
  // onStatus('window-closed', { command }). Nothing for other calls, or when the answer came first.
  watchWindow(command) {
    const kind = timeoutKind(command);
    if (kind === 'call') return null;
    let shown = false;
    const timer = setTimeout(() => {
      shown = true;
      const [text, detail] = WINDOW_HINTS[kind];
      this.status('window-waiting', { command, text, detail });
    }, this.windowHintDelays[kind]);
    return {
      end: () => {
        clearTimeout(timer);
        if (shown) this.status('window-closed', { command });
      },
    };
  }

  status(kind, info) {
    try {
      this.onStatus(kind, info);
    } catch { /* a page's handler must not break the call */ }
  }

  timeoutFor(command) {
    return this.timeouts[timeoutKind(command)];
  }

  log(verb, command, started, { result, reply, error }) {
    const entry = { verb, command, ms: Date.now() - started };
    if (result) Object.assign(entry, { code: result.code, message: result.message, reply });
    else if (error) Object.assign(entry, { code: error.code ?? null, message: error.message, error: error.kind });
    else Object.assign(entry, { code: null, message: reply === '' ? '（空白回覆）' : '成功', reply });
    try {
      this.onCall(entry);
    } catch { /* a page's logger must not break the call */ }
  }

  // One request, with the local-network permission handled: a call refused while the browser asked the
  // customer is sent once more when the customer allowed it.
  async send(address, verb, command, args, timeoutMs, method = this.method) {
    const request = this.buildRequest(address, verb, command, args, method);
    const status = await this.permissionStatus();
    const before = status ? status.state : 'unknown';
    if (before === 'denied') throw new NobrixError('permission-denied', DENIED_TEXT, DENIED_DETAIL);
    // A browser may hold the call while it asks the customer: give it the time of an answer.
    const limit = before === 'prompt' ? Math.max(timeoutMs, this.timeouts.permission) : timeoutMs;
    try {
      return await this.fetchText(request, limit);
    } catch (error) {
      if (error.kind !== 'unreachable' || before !== 'prompt') throw error;
      const after = await this.awaitPermissionAnswer(status);
      if (after === 'denied') throw new NobrixError('permission-denied', DENIED_TEXT, DENIED_DETAIL);
      if (after !== 'granted') throw new NobrixError('permission-pending', PENDING_TEXT, PENDING_DETAIL);
      return this.fetchText(request, timeoutMs);
    }
  }

  // The permission's state once the customer answered the prompt, or 'prompt' after the time limit.
  awaitPermissionAnswer(status) {
    if (status.state !== 'prompt') return Promise.resolve(status.state);
    this.status('permission-prompt');
    return new Promise((resolve) => {
      const done = () => {
        if (status.state === 'prompt') return;
        clearTimeout(timer);
        status.removeEventListener?.('change', done);
        resolve(status.state);
      };
      const timer = setTimeout(() => {
        status.removeEventListener?.('change', done);
        resolve(status.state);
      }, this.timeouts.permission);
      status.addEventListener?.('change', done);
    });
  }

  buildRequest(address, verb, command, args, method) {
    const values = requestParameters(this.origin, verb, command, args);
    const base = String(address).replace(/\/+$/, '');
    const init = { cache: 'no-store', credentials: 'omit', mode: 'cors', redirect: 'error' };
    if (method === 'POST') {
      const { body, contentType } = buildMultipart(values);
      // Every encoded value is ASCII: the length is the byte count.
      checkRequestSize(command, `POST ${POST_PATH} HTTP/1.1\r\nContent-Type: ${contentType}\r\nContent-Length: ${body.length}\r\n\r\n`.length + body.length);
      return { url: base + POST_PATH, init: { ...init, method: 'POST', body, headers: { 'Content-Type': contentType } } };
    }
    const target = buildQueryTarget(values);
    checkRequestSize(command, `GET ${target} HTTP/1.1\r\n\r\n`.length);
    return { url: base + target, init: { ...init, method: 'GET' } };
  }

  async fetchText({ url, init }, timeoutMs) {
    const abort = new AbortController();
    const timer = setTimeout(() => abort.abort(), timeoutMs);
    try {
      const response = await this.fetchImpl(url, { ...init, signal: abort.signal });
      if (response.status !== 200) {
        throw new NobrixError('reply', '連線到的程式不是恆岳銀行晶片金融卡安控元件', `HTTP status ${response.status} from ${url.split('?')[0]}`);
      }
      return await response.text();
    } catch (error) {
      if (error instanceof NobrixError) throw error;
      if (abort.signal.aborted) {
        throw new NobrixError('timeout', `恆岳銀行晶片金融卡安控元件在 ${Math.round(timeoutMs / 1000)} 秒內沒有回應（可能有交易視窗尚未關閉），請稍後再試。`,
          `no answer within ${timeoutMs} ms (the agent serves one request at a time; an open dialog holds the others)`);
      }
      throw new NobrixError('unreachable', UNREACHABLE_TEXT, `${UNREACHABLE_DETAIL}: ${error && error.message}`);
    } finally {
      clearTimeout(timer);
    }
  }
}
