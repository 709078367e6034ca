// One accepted TLS connection: handshake, one request, one reply, close.
#pragma once

#include <cstdint>

#include <openssl/ssl.h>

namespace nobrix {

struct HttpRequest;

// The dispatcher's contract: given the parsed request, return 0 and a reply text allocated with
// new char[] (zero-terminated; the server frames, sends and delete[]s it), or -1 to send nothing.
// size is 65,536 and unused.
using DispatchCallback = std::int32_t (*)(HttpRequest& request, char** reply, std::int32_t size);

// Serves the connection; always frees the TLS object and closes its socket before returning.
void ServeConnection(SSL* ssl, DispatchCallback callback);

}  // namespace nobrix
