/*
 * Finds, starts and ends the programs under the KELV/Nobrix folder. StartInstalledProgram starts
 * only what LocateInstalledProgram accepts and passes on its result codes.
 */
#include "tools/common/installation.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.h"
#include "platform/launch.h"
#include "platform/process.h"

namespace nobrix::tools {

bool InstallationFolder(std::string& folder) {
    std::string programFiles;
    if (!platform::ProgramFilesFolder(programFiles)) return false;
    // A program files folder of "/" would otherwise give "//KELV/Nobrix".
    folder = (programFiles == "/" ? "" : programFiles) + "/KELV/Nobrix";
    return true;
}

int LocateInstalledProgram(std::string_view program, std::string& path) {
    std::string folder;
    if (!InstallationFolder(folder)) return kNoProgramFilesFolder;
    path = folder + "/" + std::string(program) + std::string(platform::kExecutableSuffix);
    struct stat info {};
    // stat follows links; a folder or any other non-regular file counts as missing.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return kProgramMissing;
    if (info.st_size == 0) return kProgramEmpty;
    return kStarted;
}

int StartInstalledProgram(std::string_view program) {
    std::string path;
    if (const int located = LocateInstalledProgram(program, path); located != kStarted) return located;
    return platform::StartDetached(path) == 0 ? kStarted : kLaunchFailed;
}

int EndProcessesNamed(std::string_view program) {
    int ended = 0;
    for (const pid_t pid : platform::FindProcessesByName(program)) {
        // The calling process is skipped even when its name matches.
        if (pid == getpid()) continue;
        if (platform::TerminateProcess(pid)) {
            // A process counts as ended once it is signalled, even when it outlasts the wait.
            platform::WaitForProcessExit(pid, kExitWaitMs);
            ++ended;
        }
    }
    return ended;
}

}  // namespace nobrix::tools
