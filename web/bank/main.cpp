// nobrix-demo-bank: the demonstration bank's site and back end on 127.0.0.1, until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/bank/demo_bank.h"
#include "web/bank/server.h"

namespace {

// Exit status 2 marks a command-line error.
int Usage() {
    std::fputs("usage: nobrix-demo-bank [--port PORT] [--https-port PORT --cert CERT.pem --key KEY.pem]\n"
               "                        [--bank-dir DIR | --deployment DIR] [--site DIR] [--agent URL] [--test]\n"
               "  --port 0 serves no plain HTTP; --test also answers /api/test/journal and /api/test/last\n",
               stderr);
    return 2;
}

// The whole text must be a decimal number from 0 to 65535. An empty text, a trailing character or
// a value out of range fails.
bool Port(const char* text, int* port) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || value < 0 || value > 65535) return false;
    *port = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace nobrix::demobank;
    BankOptions bank;
    bank.bankDir = NOBRIX_DEFAULT_BANK_DIR;
    ServerOptions server;
    server.site = NOBRIX_DEFAULT_SITE;
    int httpPort = 8080;
    int httpsPort = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // Every option except --test takes the next argument as its value and skips over it. Where
        // --bank-dir and --deployment both appear, the later one wins.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (option == "--test") {
            bank.test = true;
            continue;
        }
        if (value == nullptr) return Usage();
        ++i;
        if (option == "--port") {
            if (!Port(value, &httpPort)) return Usage();
        } else if (option == "--https-port") {
            if (!Port(value, &httpsPort) || httpsPort == 0) return Usage();
        } else if (option == "--cert") {
            server.certificate = value;
        } else if (option == "--key") {
            server.key = value;
        } else if (option == "--bank-dir") {
            bank.bankDir = value;
        } else if (option == "--deployment") {
            bank.bankDir = std::string(value) + "/bank";
        } else if (option == "--site") {
            server.site = value;
        } else if (option == "--agent") {
            bank.agent = value;
        } else {
            return Usage();
        }
    }
    // An HTTPS port is accepted only together with both --cert and --key, and those two are
    // accepted only with an HTTPS port.
    if ((httpsPort > 0) != (!server.certificate.empty() && !server.key.empty())) return Usage();
    // Port 0 becomes -1, which the server reads as "no plain HTTP listener". At least one listener
    // must remain.
    server.httpPort = httpPort == 0 ? -1 : httpPort;
    server.httpsPort = httpsPort;
    if (server.httpPort < 0 && server.httpsPort < 0) return Usage();

    std::string error;
    auto demo = DemoBank::Create(bank, &error);
    if (!demo) {
        std::fprintf(stderr, "nobrix-demo-bank: %s\n", error.c_str());
        return 1;
    }
    // The serving threads inherit the blocked signals; the main thread waits for them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // The signals are blocked before BankServer starts its threads, so they inherit the mask and
    // only sigwait below receives SIGINT or SIGTERM.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    BankServer site(*demo);
    if (!site.Start(server, &error)) {
        std::fprintf(stderr, "nobrix-demo-bank: %s\n", error.c_str());
        return 1;
    }
    if (site.HttpPort() > 0) std::printf("Demo bank on http://%s:%d/\n", server.host.c_str(), site.HttpPort());
    if (site.HttpsPort() > 0) std::printf("Demo bank on https://%s:%d/\n", server.host.c_str(), site.HttpsPort());
    if (bank.test) std::printf("Test interface on: /api/test/journal, /api/test/last\n");
    std::fflush(stdout);
    int signal = 0;
    // Blocks until one of the two signals arrives. Stop then ends every connection before main
    // returns.
    sigwait(&stop, &signal);
    site.Stop();
    return 0;
}
