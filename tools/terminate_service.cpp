// KelvTerminateService: ends the agent, or with an argument "60", "61" or "62" records that state
// digit in the installation's state file and leaves the agent alone.
#include "tools/common/agent_state.h"
#include "tools/common/installation.h"
#include "tools/tool_support.h"

int main(int argc, char** argv) {
    using namespace nobrix::tools;
    const std::string argument = FirstPlainArgument(Arguments(argc, argv));
    if (!argument.empty() && argument[0] == '6') {
        if (argument.size() >= 2 && argument[1] >= '0' && argument[1] <= '2') WriteServiceState(argument[1]);
        return 0;
    }
    EndProcessesNamed(kAgentProgram);
    Pause(200);
    return 0;
}
