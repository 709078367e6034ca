// Running the agent program in tests: start it with a private Documents folder, read the port it
// announces, talk to it over TLS with the development CA, and stop it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include <sys/types.h>

#include "platform/tests/scoped_environment.h"

namespace nobrix::testing {

// A temporary folder removed with everything in it.
using TempDir = TemporaryFolder;

class AgentProcess {
public:
    // Starts program (the agent unless told) with XDG_DOCUMENTS_DIR set to documents and without the
    // environment variables named in unset. With a gate (the read end of a pipe), the program starts
    // only once the gate's write end is closed: copies behind one gate start at the same instant.
    AgentProcess(const std::string& documents, const std::string& program = NOBRIX_AGENT_PATH,
                 const std::vector<std::string>& unset = {}, int gate = -1);
    ~AgentProcess();  // kills and reaps it if still running
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    pid_t pid() const { return pid_; }
    // The port from the agent's "Listening on" line; 0 when the agent ended or said nothing in time.
    int WaitForListening(int timeoutMs = 30000);
    // Waits for the process to end; its wait status, or -1 on time-out.
    int WaitForExit(int timeoutMs = 30000);

private:
    pid_t pid_ = -1;
    int output_ = -1;
    bool reaped_ = false;
    std::string pending_;
};

// Starts a harmless long-running program under the given file name (a copy of sleep) in dir.
pid_t StartDecoy(const std::string& dir, const std::string& name);
// True while pid runs (not yet ended and not a zombie).
bool IsRunning(pid_t pid);

// Listens on 127.0.0.1:port; the socket, or -1.
int HoldPort(int port);

// A TCP connection to 127.0.0.1:port whose reads wait at most waitSeconds; the socket, or -1.
int ConnectLoopback(int port, int waitSeconds);

// Sends request over TLS to 127.0.0.1:port, checking the certificate against the deployment's CA and
// the address 127.0.0.1, and returns everything received until the agent closes. error is set on failure.
// configure, when given, adjusts the client's context (versions, suites) before the handshake. Each read
// waits at most waitSeconds (a request that opens a dialog is answered only once the dialog closes).
std::string TlsExchange(int port, const std::string& request, std::string* error,
                        const std::function<void(SSL_CTX*)>& configure = {}, int waitSeconds = 10);

// The text of every log file in documents.
std::string ReadLogs(const std::string& documents);
// Turns the log on for an agent whose Documents folder is documents.
void EnableLog(const std::string& documents);

std::string ReadFile(const std::string& path);

// Where any of needles lies in the writable memory of process pid (read through /proc/PID/mem): one
// line per find, naming the needle's index, the address and the mapping. Empty when none is found;
// a line starting "unreadable" when the memory could not be read at all.
std::vector<std::string> FindInMemory(pid_t pid, const std::vector<std::string>& needles);

// The files mapped into process pid as shared objects (the paths of /proc/PID/maps that end in ".so" or
// hold ".so."), each once, in the order first mapped.
std::vector<std::string> MappedLibraries(pid_t pid);

}  // namespace nobrix::testing
