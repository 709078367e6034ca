# make_local_identity CA_OUT CERT_OUT KEY_OUT ORGANISATION UNIT CA_NAME
# Makes a certificate authority restricted by name constraints to "localhost" and 127.0.0.1, signs one
# TLS certificate for the agent with it and forgets the authority's private key: that key lives only in
# this shell's memory and in pipes, never in a file, so nothing can be signed with it afterwards.
# The agent's key is written to KEY_OUT (mode 0600 under the caller's umask rules). Needs openssl and bash.
# shellcheck shell=bash
make_local_identity() {
  local ca_out=$1 cert_out=$2 key_out=$3 organisation=$4 unit=$5 ca_name=$6
  local ca_key extensions
  ca_key=$(openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048) || return 1
  openssl req -new -x509 -key <(printf '%s\n' "$ca_key") -sha256 -days 7300 -out "$ca_out" \
    -subj "/C=TW/O=$organisation/OU=$unit/CN=$ca_name" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255" \
    -addext "subjectKeyIdentifier=hash" || { ca_key=; return 1; }
  (umask 077 && openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$key_out") ||
    { ca_key=; return 1; }
  extensions=$(printf '%s\n' "basicConstraints=critical,CA:FALSE" \
    "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth,clientAuth" \
    "subjectAltName=IP:127.0.0.1,DNS:localhost" "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid")
  # The serial is random; the authority signs exactly once.
  openssl req -new -key "$key_out" -subj "/C=TW/O=$organisation/OU=Internet ATM/CN=localhost" |
    openssl x509 -req -CA "$ca_out" -CAkey <(printf '%s\n' "$ca_key") -set_serial "0x$(openssl rand -hex 16)" \
      -sha256 -days 7300 -extfile <(printf '%s\n' "$extensions") -out "$cert_out" 2>/dev/null
  local status=$?
  ca_key=
  unset ca_key
  return $status
}
