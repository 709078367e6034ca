// The agent's TLS floor and suites hold whatever the machine's OpenSSL configuration allows.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "agent/server/tests/agent_support.h"
#include "agent/server/tests/isolation.h"

namespace {

using namespace nobrix::testing;

// The first port the agent tries; the test needs it free, since WaitForListening must return
// exactly this number before any case runs.
constexpr int kFirstPort = 57621;

// A system configuration that allows everything: TLS 1.0 and every suite down to security level 0.
constexpr char kPermissiveConfiguration[] =
    "openssl_conf = openssl_init\n"
    "[openssl_init]\nssl_conf = ssl_section\n"
    "[ssl_section]\nsystem_default = system_default_section\n"
    "[system_default_section]\nMinProtocol = TLSv1\nCipherString = ALL:@SECLEVEL=0\n";

// The agent's environment points OpenSSL at a configuration that allows TLS 1.0 and every suite,
// so any refusal below must come from limits the agent sets itself.
TEST(AgentTlsTest, FloorAndSuitesAreTheAgentsOwn) {
    TempDir documents;
    const std::string configuration = documents.path().string() + "/permissive.cnf";
    std::ofstream(configuration) << kPermissiveConfiguration;
    ScopedEnvironment environment;
    // Set before AgentProcess is built, so the child process inherits it when it starts.
    environment.Set("OPENSSL_CONF", configuration.c_str());
    AgentProcess agent(documents.path());
    ASSERT_EQ(agent.WaitForListening(), kFirstPort);

    struct {
        const char* label;
        int version;         // the client offers only this version
        const char* suites;  // TLS 1.2 and older: the client's cipher list
        bool served;
    } const cases[] = {
        {"TLS 1.0", TLS1_VERSION, "ALL:@SECLEVEL=0", false},
        {"TLS 1.1", TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
        {"static RSA key exchange", TLS1_2_VERSION, "AES128-GCM-SHA256:AES256-SHA256:@SECLEVEL=0", false},
        {"ECDHE with CBC", TLS1_2_VERSION, "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:@SECLEVEL=0", false},
        {"ECDHE with AES-GCM", TLS1_2_VERSION, "ECDHE-RSA-AES128-GCM-SHA256", true},
        {"ECDHE with ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-RSA-CHACHA20-POLY1305", true},
        {"TLS 1.3", TLS1_3_VERSION, "DEFAULT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string error;
        // The request is the same for every case; only the client's handshake settings differ, so
        // a served case proves the version and suite pair is accepted.
        const std::string reply = TlsExchange(
            kFirstPort, "GET /x?a0=o&a1=get&a2=y HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n\r\n", &error,
            [&](SSL_CTX* context) {
                // Level 0 on the client stops the client itself from refusing old versions or weak
                // suites, so a failed handshake points at the agent.
                SSL_CTX_set_security_level(context, 0);
                // Equal minimum and maximum make the client offer one version only, as the table's
                // version field requires.
                SSL_CTX_set_min_proto_version(context, c.version);
                SSL_CTX_set_max_proto_version(context, c.version);
                SSL_CTX_set_cipher_list(context, c.suites);
            });
        if (c.served) {
            EXPECT_EQ(error, "");
            // rfind with start 0 is a prefix test: the reply must begin with the status line.
            EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
        } else {
            // Refused cases check only the error text; whatever reply came back is not looked at.
            EXPECT_NE(error.find("handshake failed"), std::string::npos) << error;
        }
    }
}

}  // namespace
