// The user's folders, as the desktop names them.
#pragma once

#include <string>

namespace nobrix::platform {

// $XDG_DOCUMENTS_DIR, else the XDG_DOCUMENTS_DIR entry of the user's user-dirs.dirs, else ~/Documents.
// False when no home folder is known.
bool DocumentsFolder(std::string& path);

// $XDG_CONFIG_HOME, else ~/.config.
bool ApplicationDataFolder(std::string& path);

// $NOBRIX_PROGRAM_FILES, else /opt.
bool ProgramFilesFolder(std::string& path);

}  // namespace nobrix::platform
