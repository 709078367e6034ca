// Trust in the machine's certificate authority for browsers outside the reach of managed policies
// (a user's own profiles, snap and flatpak browsers): every NSS certificate database of the user, and
// what the browsers' managed policy files say.
#pragma once

#include <string>
#include <vector>

namespace nobrix {

struct NssDatabase {
    std::string folder;  // holds cert9.db
    std::string owner;   // which browser reads it, for messages
    bool createIfMissing = false;
};

// The folders a user's browsers keep their settings in: the home and the XDG data and configuration
// folders.
struct UserFolders {
    std::string home;
    std::string dataHome;    // $XDG_DATA_HOME, else ~/.local/share
    std::string configHome;  // $XDG_CONFIG_HOME, else ~/.config
};

// The NSS databases the user's browsers read. Chromium and Chrome read the legacy ~/.pki/nssdb when it
// exists and otherwise the XDG one (~/.local/share/pki/nssdb), which is made when missing: making the
// legacy one would move the browser off the store it used so far. The same for snap and flatpak Chromium
// when they are installed. Every Firefox profile: ~/.mozilla/firefox, ~/.config/mozilla/firefox (Firefox
// 147 and later), snap and flatpak Firefox.
std::vector<NssDatabase> FindNssDatabases(const UserFolders& folders);

// The browsers FindNssDatabases looks for, for messages about those with no database yet: the name and
// whether the browser's folder is there (a snap or flatpak browser that is not installed is left out).
struct BrowserStore {
    std::string owner;
    bool present;
};
std::vector<BrowserStore> BrowserStores(const UserFolders& folders);

// The nickname the authority is stored under: its subject's common name.
std::string CaNickname(const std::string& caPem);

// certutil's answer about the authority in one database.
enum class NssTrust { kTrusted, kAbsent, kUnavailable };
NssTrust CheckNssTrust(const std::string& folder, const std::string& nickname, const std::string& caPem);

// --trust and --untrust: one line per database to out, "BROWSER: what was done", and one for each
// browser that has none yet; 0 when every database took the change, 1 otherwise (also when the authority
// or certutil is missing).
int TrustLocalCa(const std::string& caPath, const UserFolders& folders, std::string& out);
int UntrustLocalCa(const std::string& caPath, const UserFolders& folders, std::string& out);

// Runs a program found on PATH with args; its exit code (-1 when it could not run) and its standard
// output and error in *output.
int RunAndCapture(const std::vector<std::string>& argv, std::string* output);

// The user's home and XDG folders from the environment.
std::string HomeFolder();
UserFolders CurrentUserFolders();

}  // namespace nobrix
