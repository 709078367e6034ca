#include "agent/server/ssl_server.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "agent/crypto/des.h"
#include "agent/crypto/wipe.h"
#include "agent/server/connection_loop.h"
#include "agent/server/diag_log.h"
#include "agent/server/local_users.h"
#include "deploy/key_derivation.h"
#include "platform/clock.h"
#include "platform/process.h"

#include "nobrix_version.h"

namespace nobrix {

const char* const kServerPorts[kServerPortCount] = {"57621", "57622", "57623", "57624", "57625",
                                                    "57626", "57627", "57628", "57629", "57630"};

namespace {

constexpr int kListenBacklog = 10;
constexpr int kSocketTimeoutMs = 1000;
constexpr int kKeepAliveSeconds = 5;
constexpr int kHeapKeptFree = 1 << 20;
const char kLoopbackAddress[] = "127.0.0.1";
// ECDHE key exchange with AES-GCM or ChaCha20-Poly1305 for TLS 1.2; the AEAD suites of TLS 1.3,
// AES-128-GCM first: the suite browsers pick themselves, whose SHA-256 key schedule costs less
// than SHA-384's on every handshake (ChaCha20 still goes first for a client that lists it first).
const char kTls12Suites[] = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL:!eNULL";
const char kTls13Suites[] = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384";

ServerCredentials credentials = BuiltInServerCredentials();

template <typename... Args>
void Log(const char* format, Args... args) {
    char line[256];
    const int n = std::snprintf(line, sizeof line, format, args...);
    if (n > 0) WriteLog(line, static_cast<std::int32_t>(std::strlen(line)));
}

void LogText(const char* text) { WriteLog(text, static_cast<std::int32_t>(std::strlen(text))); }

// A start-up problem the user can act on: on standard error and in the log.
void ReportStartUpProblem(const std::string& text) {
    std::fprintf(stderr, "KelvNobrixAgent: %s\n", text.c_str());
    std::fflush(stderr);
    LogText(text.c_str());
}

struct BioFree { void operator()(BIO* b) const { BIO_free(b); } };

}  // namespace

ServerCredentials BuiltInServerCredentials() {
    return ServerCredentials{deployment::kServerCertificatePem, deployment::kServerKeyConstant,
                             deployment::kServerKeyBlob};
}

void UseServerCredentials(const ServerCredentials& replacement) { credentials = replacement; }

void SetSocketOptions(int socket) {
    const timeval timeout{kSocketTimeoutMs / 1000, (kSocketTimeoutMs % 1000) * 1000};
    setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    SetKeepAlive(socket);
}

void KillOtherInstances(std::string_view name) {
    std::vector<platform::ProcessEntry> processes;
    if (!platform::SnapshotProcesses(processes)) return;
    const pid_t self = getpid();
    for (const platform::ProcessEntry& process : processes) {
        if (process.pid == self || !platform::ExecutableNameMatches(process.executableName, name)) continue;
        if (!platform::CanTerminateProcess(process.pid)) continue;
        if (platform::TerminateProcess(process.pid)) {
            platform::WaitForProcessExit(process.pid, -1);
        }
        platform::AgentClock().Sleep(std::chrono::milliseconds(1000));
    }
}

SSL_CTX* CreateServerContext() {
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    // The floor and the suites are the agent's own, whatever the machine's OpenSSL configuration
    // allows: TLS 1.2 or later, forward-secret key exchange, authenticated encryption only.
    if (context != nullptr &&
        (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
         SSL_CTX_set_cipher_list(context, kTls12Suites) != 1 || SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1)) {
        SSL_CTX_free(context);
        context = nullptr;
    }
    // OpenSSL wipes its own copies of received and sent plaintext (PINs and account numbers travel
    // in requests) as soon as they are consumed.
    if (context != nullptr) SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
    if (context != nullptr) SSL_CTX_set_options(context, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
    // One TLS 1.3 session ticket per connection instead of OpenSSL's two: a browser's next call (a
    // new connection) resumes with one, and every ticket costs an encoding, a MAC and a record.
    if (context != nullptr) SSL_CTX_set_num_tickets(context, 1);
    // A client's flight (its Finished and the request, several records) is read with one system
    // call instead of two for each record (header, then body).
    if (context != nullptr) SSL_CTX_set_read_ahead(context, 1);
    ERR_clear_error();
    return context;
}

std::int32_t DecryptServerKey(std::uint8_t* buffer, std::int32_t* length) {
    if (buffer == nullptr || length == nullptr || *length <= 0) return 0;
    const std::int32_t capacity = *length;
    SecureWipe(buffer, static_cast<std::size_t>(capacity));
    *length = 0;
    SecretBuffer<kServerKeyBufferSize> work;
    std::int32_t plaintextLength = 0;
    {
        SecretBuffer<16> key;
        deployment::ServerKeyFromConstant(credentials.keyConstant, key.data());
        // A blob that does not decipher leaves no text, which the PEM reader then refuses.
        DecryptKeyBlob(key.data(), credentials.keyBlob.bytes, credentials.keyBlob.size, work.data(),
                       static_cast<std::int32_t>(work.size()), &plaintextLength);
    }
    // Restore the line breaks; the text stays zero-terminated inside the caller's buffer.
    std::int32_t out = 0;
    for (std::int32_t in = 0; in < plaintextLength && out < capacity - 1; ++in) {
        if (work[in] == '\\' && in + 1 < plaintextLength && work[in + 1] == 'n') {
            buffer[out++] = '\n';
            ++in;
        } else {
            buffer[out++] = work[in];
        }
    }
    buffer[out] = 0;
    *length = out;
    return 0;
}

std::int32_t LoadCertificates(SSL_CTX* context) {
    SecretBuffer<kServerKeyBufferSize> keyText;
    std::int32_t result = SERVER_ERR_CERTIFICATE;
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    const char* failure = nullptr;
    std::unique_ptr<BIO, BioFree> certificateStream(
        credentials.certificatePem ? BIO_new_mem_buf(credentials.certificatePem, -1) : nullptr);
    std::unique_ptr<BIO, BioFree> keyStream;
    if (!certificateStream) {
        failure = "HTTP_ERROR_LOADCERT";
    } else if ((certificate = PEM_read_bio_X509(certificateStream.get(), nullptr, nullptr, nullptr)) == nullptr) {
        failure = "HTTP_ERROR_LOADCERT";
    } else if (context == nullptr || SSL_CTX_use_certificate(context, certificate) != 1) {
        failure = "HTTP_ERROR_LOADCERT2";
    } else {
        std::int32_t length = static_cast<std::int32_t>(keyText.size());
        DecryptServerKey(keyText.data(), &length);
        keyStream.reset(BIO_new_mem_buf(keyText.data(), -1));
        if (!keyStream) {
            failure = "HTTP_ERROR_LOADCERT3";
        } else if ((key = PEM_read_bio_PrivateKey(keyStream.get(), nullptr, nullptr, nullptr)) == nullptr) {
            failure = "HTTP_ERROR_LOADCERT4";
        } else if (SSL_CTX_use_PrivateKey(context, key) != 1) {
            failure = "HTTP_ERROR_LOADCERT5";
        } else if (SSL_CTX_check_private_key(context) != 1) {
            failure = "HTTP_ERROR_LOADCERT6";
        } else {
            result = SERVER_OK;
        }
    }
    if (failure != nullptr) LogText(failure);
    ERR_clear_error();
    EVP_PKEY_free(key);
    X509_free(certificate);
    keyStream.reset();
    certificateStream.reset();
    keyText.wipe();
    return result;
}

std::int32_t SetKeepAlive(int socket) {
    const int on = 1;
    const int seconds = kKeepAliveSeconds;
    if (setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
        setsockopt(socket, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
        return errno;
    }
    return 0;
}

std::int32_t OpenListener(int port, int* listener) {
    *listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (*listener < 0) return SERVER_ERR_SOCKETS;
    SetSocketOptions(*listener);
    // Lets a new copy take the port while the old copy's closed connections linger in TIME_WAIT;
    // a port that another socket is bound to or listens on stays refused.
    const int on = 1;
    setsockopt(*listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, kLoopbackAddress, &address.sin_addr);
    if (bind(*listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return SERVER_ERR_BIND;
    if (listen(*listener, kListenBacklog) != 0) return SERVER_ERR_LISTEN;
    return SERVER_OK;
}

std::int32_t RunServer(DispatchCallback callback) {
    // A client that goes away mid-reply must cost a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    InitLog();
    // The log's first line says which program writes it (for support: the page sees only the fixed
    // interface version).
    Log("KelvNobrixAgent " NOBRIX_VERSION ", pid %d", static_cast<int>(getpid()));
    std::int32_t result = SERVER_OK;
    int listener = -1;
    SSL_CTX* context = nullptr;
    OPENSSL_init_ssl(0, nullptr);
    context = CreateServerContext();
    if (context == nullptr) {
        result = SERVER_ERR_CONTEXT;
    } else {
        result = LoadCertificates(context);
        Log("LoadCertificates, ret=%d", result);
    }
    if (context != nullptr && result == SERVER_OK) {
        int port = 0;
        SocketTable sockets;
        for (int i = 0; i < kServerPortCount; ++i) {
            port = std::atoi(kServerPorts[i]);
            if (listener >= 0) close(listener);  // a socket whose bind or listen failed
            result = OpenListener(port, &listener);
            const int error = errno;
            Log("OpenListener, portnum=%d,ret=%d", port, result);
            if (result == SERVER_OK) break;
            // A page tries the ports in order: whoever holds one ahead of the agent's costs it time.
            if (result == SERVER_ERR_BIND || result == SERVER_ERR_LISTEN) {
                ReportStartUpProblem(DescribeUnusablePort(sockets, port, error));
            }
        }
        if (result != SERVER_OK) {
            result = SERVER_ERR_NO_PORT;
            char line[96];
            std::snprintf(line, sizeof line, "none of the ports %s to %s can be used; the agent cannot serve",
                          kServerPorts[0], kServerPorts[kServerPortCount - 1]);
            ReportStartUpProblem(line);
        } else {
            std::printf("Listening on https://%s:%d/\n", kLoopbackAddress, port);
            std::fflush(stdout);
            // Each connection's buffers (some 150 KB) are freed at its end; a heap that keeps up to
            // 1 MB free at its top reuses them instead of giving them back to the kernel and asking
            // again for every connection.
            mallopt(M_TRIM_THRESHOLD, kHeapKeptFree);
            // Serves without end: connections side by side, commands one at a time on this thread.
            ConnectionLoop(listener, context, callback).Run();
        }
    }
    Log("RunServer, ret=%d", result);
    if (listener >= 0) close(listener);
    SSL_CTX_free(context);
    return result;
}

}  // namespace nobrix
