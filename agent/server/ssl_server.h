// The agent's local HTTPS server: start-up, TLS context with the built-in certificate and key, the
// listening socket on 127.0.0.1, and the connection loop that serves what it accepts.
#pragma once

#include <cstdint>
#include <string_view>

#include <openssl/ssl.h>

#include "agent/server/serve_connection.h"
#include "deploy/deployment_data.h"
#include "agent/common/result_codes.h"

namespace nobrix {

// The agent's program name, as other copies of it are found.
constexpr std::string_view kAgentProgramName = "KelvNobrixAgent";

// The ports tried in order, and their count.
extern const char* const kServerPorts[];
constexpr int kServerPortCount = 10;

constexpr std::int32_t kServerKeyBufferSize = 3600;

// Ends every other process whose whole executable name is name (letter case ignored), one after the
// other, waiting until each is gone.
void KillOtherInstances(std::string_view name);

// Runs the server; returns a server result code only when it cannot start.
std::int32_t RunServer(DispatchCallback callback);

// Initialises the TLS library and makes the server context: TLS 1.2 at least, ECDHE with AEAD suites,
// plaintext copies wiped by OpenSSL. nullptr on failure.
SSL_CTX* CreateServerContext();

// Installs the built-in certificate and the deciphered private key: 0 or SERVER_ERR_CERTIFICATE.
std::int32_t LoadCertificates(SSL_CTX* context);

// Deciphers the built-in key blob into buffer (capacity *length) with its line breaks restored and a
// zero behind the text; *length becomes the text length. Returns 0.
std::int32_t DecryptServerKey(std::uint8_t* buffer, std::int32_t* length);

// A listening socket on 127.0.0.1:port with the time-outs and keep-alive set: a server result code.
std::int32_t OpenListener(int port, int* socket);

// Receive and send time-outs of 1000 ms and keep-alive: on the listening socket before bind (the
// sockets it accepts take them over).
void SetSocketOptions(int socket);

// Keep-alive on, 5 s before the first probe and between probes. 0 or errno.
std::int32_t SetKeepAlive(int socket);

// The certificate and key blob that LoadCertificates installs: the deployment's, unless a test
// installs its own.
struct ServerCredentials {
    const char* certificatePem;
    const std::uint8_t* keyConstant;  // 8 bytes; the blob's key is rotated out of it
    deployment::Item keyBlob;
};
ServerCredentials BuiltInServerCredentials();
void UseServerCredentials(const ServerCredentials& credentials);

}  // namespace nobrix
