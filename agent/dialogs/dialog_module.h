// The dialog module: the Qt dialogs and everything Qt and X11 bring, built as a shared library that the
// agent opens the first time a dialog is needed, so that an agent that opens none maps none of it. The
// module takes the card layer, the key store, the cryptography and the clock from the agent that opens it
// (one copy of each in the process) and hands its dialogs back through one C entry point.
// No Qt here: the agent's side includes this header.
#pragma once

#include "agent/card/dialog_port.h"

namespace nobrix {

// The module's file name; it lies in the same folder as the agent's executable.
inline constexpr char kDialogModuleFile[] = "libnobrix-dialogs.so";

// What the module offers besides the card layer's dialog port.
struct DialogModuleCalls {
    // The Qt platform the module's GUI is made on (a name for QApplication's "-platform"); called before
    // the first dialog, once a probe child has shown that the platform starts here.
    void (*usePlatform)(const char* platform) = nullptr;
    // In the probe child only: starts Qt on the platform QT_QPA_PLATFORM names, shows a window and ends
    // the process (exit status 0 when that worked).
    void (*probePlatform)() = nullptr;
};

// The entry point's name. It is given the version the agent was built with and returns the module's
// own; only when the two are equal does it bind the module's dialogs into port and its calls.
inline constexpr char kDialogModuleEntry[] = "nobrix_dialog_module_bind";
using DialogModuleEntry = const char* (*)(const char* agentVersion, DialogPort* port, DialogModuleCalls* calls);

// The program version and the module interface's number: an agent and a module of different builds
// refuse each other instead of calling across a boundary that changed.
inline constexpr char kDialogModuleVersion[] = NOBRIX_DIALOG_MODULE_VERSION;

}  // namespace nobrix
