#!/usr/bin/env bash
# Makes a development deployment with fresh keys in DIR, unless DIR already holds a complete one.
#
# A deployment folder holds what the agent carries (the provisioning tool enciphers it at build time):
#   server_certificate.pem   TLS certificate for localhost and 127.0.0.1, issued by the deployment's CA
#   server_key.pem           its private key
#   agent_private.pem        the agent's RSA key pair
#   server_encrypt_public.pem, server_verify_public.pem   the bank server's two public keys
#   origins.txt              allowed origins, one per line
#   home_bank_code           three digits
#   key_blob_constant, item_constant   8-byte constants, 16 hex digits each
#   protection_constants     four 73-character wrapping strings, the 8-character wrapping IV,
#                            the 67-character label string and the 8-character label IV, one per line
# and, for the bank server and the tests, bank/: ca.pem, agent_public.pem, server_encrypt_private.pem,
# server_sign_private.pem, origins.txt, home_bank_code. The CA's own key is not kept.
set -euo pipefail
source "$(dirname "$0")/local-ca.sh"

dir=${1:?usage: make-development-deployment.sh DIR}
bank_name="Kelv Commercial Bank"
home_bank_code=999

complete() {
  local f
  for f in server_certificate.pem server_key.pem agent_private.pem server_encrypt_public.pem \
           server_verify_public.pem origins.txt home_bank_code key_blob_constant item_constant \
           protection_constants bank/ca.pem bank/agent_public.pem bank/server_encrypt_private.pem \
           bank/server_sign_private.pem bank/origins.txt bank/home_bank_code; do
    [ -s "$1/$f" ] || return 1
  done
}

if complete "$dir"; then
  # A deployment made before the authority's key was discarded: discard it now.
  if [ -e "$dir/ca" ]; then
    rm -rf "$dir/ca"
    echo "Removed the development CA's private key from $dir/ca (delete $dir for a name-constrained CA)"
  fi
  exit 0
fi
if [ -e "$dir" ]; then
  echo "$dir exists but is not a complete deployment; remove it to have a fresh one made" >&2
  exit 1
fi

mkdir -p "$(dirname "$dir")"
work=$(mktemp -d "$dir.tmp.XXXXXX")
trap 'rm -rf "$work"' EXIT
umask 077
mkdir -p "$work/bank"
cd "$work"

rsa_key() { openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1"; }

# Printable ASCII without the blank, from the random source; rejection keeps it uniform.
printable() {
  local chars=""
  while [ ${#chars} -lt "$1" ]; do
    chars+=$(openssl rand 4096 | LC_ALL=C tr -dc '!-~')
  done
  printf '%s\n' "${chars:0:$1}"
}

# The local certificate authority, restricted to "localhost" and 127.0.0.1, and the agent's TLS
# certificate: the authority's key is never written and is gone once it has signed.
make_local_identity bank/ca.pem server_certificate.pem server_key.pem "$bank_name" \
  "Development Certificate Authority" "$bank_name Development CA"

# The agent's key pair and the bank server's two.
rsa_key agent_private.pem
openssl pkey -in agent_private.pem -pubout -out bank/agent_public.pem
rsa_key bank/server_encrypt_private.pem
rsa_key bank/server_sign_private.pem
openssl pkey -in bank/server_encrypt_private.pem -pubout -out server_encrypt_public.pem
openssl pkey -in bank/server_sign_private.pem -pubout -out server_verify_public.pem

# The demo bank page's origins and nothing else: on this machine, and as a public HTTPS bank site
# (bank.nobrix.test, a name the browser tests map to 127.0.0.1).
printf '%s\n' http://127.0.0.1:8080 http://localhost:8080 https://bank.nobrix.test:8443 > origins.txt
cp origins.txt bank/origins.txt
printf '%s\n' "$home_bank_code" > home_bank_code
cp home_bank_code bank/home_bank_code

openssl rand -hex 8 > key_blob_constant
openssl rand -hex 8 > item_constant
{
  for _ in 0 1 2 3; do printable 73; done
  printable 8
  printable 67
  printable 8
} > protection_constants

chmod -R go-rwx "$work"
chmod 644 bank/ca.pem
chmod 755 "$work" bank
trap - EXIT
# Another configure may have made it meanwhile: keep the one that won.
if ! mv -T "$work" "$dir" 2>/dev/null; then
  rm -rf "$work"
  complete "$dir"
fi
echo "Made a development deployment in $dir"
