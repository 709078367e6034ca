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

// The user's NSS databases under home (and dataHome, the XDG data folder): Chromium's (~/.pki/nssdb,
// made when missing, and the XDG one), snap Chromium's, and every Firefox profile, including snap and
// flatpak Firefox.
std::vector<NssDatabase> FindNssDatabases(const std::string& home, const std::string& dataHome);

// The nickname the authority is stored under: its subject's common name.
std::string CaNickname(const std::string& caPem);

// certutil's answer about the authority in one database.
enum class NssTrust { kTrusted, kAbsent, kUnavailable };
NssTrust CheckNssTrust(const std::string& folder, const std::string& nickname, const std::string& caPem);

// --trust and --untrust: print one line per database to out; 0 when every database took the change,
// 1 otherwise (also when the authority or certutil is missing).
int TrustLocalCa(const std::string& caPath, std::string& out);
int UntrustLocalCa(const std::string& caPath, std::string& out);

// Runs a program found on PATH with args; its exit code (-1 when it could not run) and its standard
// output and error in *output.
int RunAndCapture(const std::vector<std::string>& argv, std::string* output);

// The user's home and XDG data folder from the environment.
std::string HomeFolder();
std::string DataHomeFolder();

}  // namespace nobrix
