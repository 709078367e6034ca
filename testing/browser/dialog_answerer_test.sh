#!/bin/bash
# dialog_answerer_test.sh: the dialog answerer against the agent's real transfer dialog, opened directly
# with TransferComm (run inside journey-namespace.sh). A confirmed entry must come back as typed, in the
# clear and enciphered under the session key; a cancelled one gives 5123 and no entry.
set -euo pipefail
fail() { echo "FAILED: $*"; exit 1; }
key=0123456789ABCDEFFEDCBA9876543210
eval "$("$NOBRIX_BANK_PEER" wrap "$NOBRIX_DEPLOYMENT/bank" "$key")"
chrome='Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36'
call() {
  curl -sS --max-time 120 --cacert "$NOBRIX_DEPLOYMENT/bank/ca.pem" -A "$chrome" -H 'Origin: http://127.0.0.1:8080' \
    -G https://127.0.0.1:57621/x --data-urlencode a0=o "$@"
}
description='<Title> 一般轉帳:</Title>'\
'<AtmNode Name=" 轉出帳號 :" Type="0" Cipher="0">請選擇轉出帳號;;活期儲蓄 0123-456789012%%999||0001234567890123</AtmNode>'\
'<AtmNode Name="約定轉入帳號" Type="0" Cipher="0">請選擇約定轉入帳號;;王小明%%004||0000000007890002</AtmNode>'\
'<AtmNode Name="非約定常用帳號" Type="0" Cipher="0">請選擇常用帳號;;陳美麗%%005||5555666677778888</AtmNode>'\
'<AtmNode Name="非約定帳號" Type="0" Cipher="0">請選擇銀行代碼;;004 臺灣銀行%%004;;005 土地銀行%%005</AtmNode>'\
'<MoneyNode Name=" 轉帳金額:" />'

# name | answerer actions | reply | clear entry
cases=(
  "typed|list=1028:1 keypad=0000123456789 list=1031:2 type=1032:1500 shot=$NOBRIX_OUT/dialog-transfer-typed.png confirm|0|999||0001234567890123||005||0000123456789||2521||1500||2||"
  "designated|list=1028:1 list=1029:1 type=1032:25000 confirm|0|999||0001234567890123||004||0000000007890002||2521||25000||0||"
  "cancelled|list=1028:1 keypad=4567 cancel|5123|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r name actions reply clear <<<"${entry//||/$'\x01'}"
  clear=${clear//$'\x01'/||}
  call --data-urlencode a1=mth --data-urlencode a2=TransferComm --data-urlencode "a3=$description" \
    --data-urlencode "a4=$HASH" --data-urlencode "a5=$WRAPPED" >"$NOBRIX_OUT/reply" &
  caller=$!
  # shellcheck disable=SC2086
  "$NOBRIX_ANSWERER" --pid "$NOBRIX_AGENT_PID" transfer $actions || fail "$name: the answerer failed"
  wait $caller || fail "$name: no reply"
  [ "$(cat "$NOBRIX_OUT/reply")" = "$reply" ] || fail "$name: reply $(cat "$NOBRIX_OUT/reply"), not $reply"
  got=$(call --data-urlencode a1=get --data-urlencode a2=GetClearAccountInfo)
  [ "$got" = "$clear" ] || fail "$name: clear entry '$got', not '$clear'"
  if [ -n "$clear" ]; then
    enciphered=$(call --data-urlencode a1=get --data-urlencode a2=GetEncAccountInfo)
    deciphered=$("$NOBRIX_BANK_PEER" decipher "$key" "$enciphered" | sed -n 's/^DATA=//p')
    expected=$(printf '%s' "$clear" | python3 -c 'import sys; print(sys.stdin.read().encode("utf-16-le").hex().upper())')
    [ "$deciphered" = "$expected" ] || fail "$name: the enciphered entry does not decipher to the clear one"
  fi
  echo "$name: as the customer entered it"
done
