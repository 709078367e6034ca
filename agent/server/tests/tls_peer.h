// Both ends of real TLS in-process: a throw-away CA and a certificate for localhost and 127.0.0.1
// made at run time, a loopback listener, and a verifying client that sends chosen TLS records.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace nobrix::testing {

// A CA and a certificate for localhost and 127.0.0.1 issued by it, with EC keys (quick to make).
class Certificates {
public:
    Certificates() {
        caKey_ = EVP_EC_gen("P-256");
        serverKey_ = EVP_EC_gen("P-256");
        ca_ = Issue(caKey_, caKey_, nullptr, "Nobrix Test CA",
                    {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign"}});
        server_ = Issue(serverKey_, caKey_, ca_, "localhost",
                        {{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                         {NID_ext_key_usage, "serverAuth,clientAuth"}});
    }
    // Frees in the reverse order of creation; the four pointers are released only here.
    ~Certificates() {
        X509_free(server_);
        X509_free(ca_);
        EVP_PKEY_free(serverKey_);
        EVP_PKEY_free(caKey_);
    }

    // Each call makes a new context, which the caller frees, as TlsFixture::TearDown does. A
    // certificate that fails to load, or a key that does not match it, is reported as a non-fatal
    // test failure, and the context is still returned.
    SSL_CTX* ServerContext() const {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate(ctx, server_) != 1 || SSL_CTX_use_PrivateKey(ctx, serverKey_) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            ADD_FAILURE() << "server certificate not usable";
        }
        return ctx;
    }
    // Only ca_ is trusted, so the handshake succeeds only against a chain ending at this run's CA.
    // With SSL_VERIFY_PEER and no callback, a verification error makes SSL_connect fail.
    SSL_CTX* ClientContext() const {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), ca_);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        return ctx;
    }

private:
    // key supplies the subject public key and issuerKey signs. A null issuer means self-issued:
    // the certificate's own subject becomes its issuer name, and the certificate itself serves as
    // the issuer in the extension context.
    static X509* Issue(EVP_PKEY* key, EVP_PKEY* issuerKey, X509* issuer, const char* commonName,
                       const std::vector<std::pair<int, const char*>>& extensions) {
        // The counter is shared by every call in the process, so the first CA gets 1 and its
        // server certificate 2, and later certificates continue upward without repeating.
        static long serial = 1;
        X509* cert = X509_new();
        // The value 2 encodes X.509 v3, the version that may carry extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        // Valid from one hour ago to one day ahead, so a slightly skewed clock still sees the
        // certificate as current.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                                   -1, -1, 0);
        X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert, cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] : extensions) {
            // The value string is parsed as a config line, for example "critical,CA:TRUE".
            // X509_add_ext stores its own copy, so this one is freed afterwards.
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            X509_add_ext(cert, extension, -1);
            X509_EXTENSION_free(extension);
        }
        // Signing comes last, since any later change to the certificate would not be covered by
        // the signature.
        X509_sign(cert, issuerKey, EVP_sha256());
        return cert;
    }

    EVP_PKEY* caKey_ = nullptr;
    EVP_PKEY* serverKey_ = nullptr;
    X509* ca_ = nullptr;
    X509* server_ = nullptr;
};

// Reads or writes that block longer than this fail instead of waiting. A value of 0 would mean no
// limit.
inline void SetTimeouts(int fd, int seconds) {
    const timeval t{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// A socket listening on 127.0.0.1 at a free port, stored in port; -1 on failure.
inline int ListenLoopback(std::uint16_t& port) {
    // The port stays 0 in the zeroed address, so the kernel picks a free one and getsockname reads
    // it back. port is written only on success.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 10) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A TCP connection to 127.0.0.1:port whose reads and writes give up after 30 s; -1 on failure.
inline int ConnectLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    // Keeps a test from hanging when the server never answers or never closes.
    SetTimeouts(fd, 30);
    return fd;
}

// A verifying TLS client: sends each record with one write, then reads until the server closes.
inline std::string TlsClient(SSL_CTX* context, std::uint16_t port, const std::vector<std::string>& records) {
    // The angle-bracket strings tell a connect or handshake failure apart from received data. An
    // empty result means the server closed without sending anything.
    const int fd = ConnectLoopback(port);
    if (fd < 0) return "<no connection>";
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // Also checks the certificate's name against localhost, which the server certificate's SAN
    // provides.
    SSL_set1_host(ssl, "localhost");
    std::string received;
    if (SSL_connect(ssl) == 1) {
        for (const std::string& record : records) {
            // Each string is passed in its own write call. A failed write stops sending, but
            // reading still goes on.
            if (SSL_write(ssl, record.data(), static_cast<int>(record.size())) <= 0) break;
        }
        char buffer[16384];
        int n;
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) received.append(buffer, n);
    } else {
        received = "<handshake failed>";
    }
    SSL_free(ssl);
    close(fd);
    return received;
}

// A loopback listener and both TLS contexts, made afresh for each test.
class TlsFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Ignoring SIGPIPE process-wide makes a write to a socket the peer has closed return an
        // error instead of killing the test process.
        std::signal(SIGPIPE, SIG_IGN);
        // Certificates are made once per suite and shared by all of its tests, while the contexts
        // and the listener are made per test.
        certificates_ = new Certificates;
    }
    static void TearDownTestSuite() {
        delete certificates_;
        certificates_ = nullptr;
    }
    void SetUp() override {
        serverContext_ = certificates_->ServerContext();
        clientContext_ = certificates_->ClientContext();
        listener_ = ListenLoopback(port_);
        ASSERT_GE(listener_, 0);
    }
    // TearDown runs even when the assertion in SetUp failed, hence the check on listener_;
    // SSL_CTX_free accepts null.
    void TearDown() override {
        if (listener_ >= 0) close(listener_);
        SSL_CTX_free(clientContext_);
        SSL_CTX_free(serverContext_);
    }

    static inline Certificates* certificates_ = nullptr;
    SSL_CTX* serverContext_ = nullptr;
    SSL_CTX* clientContext_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace nobrix::testing
