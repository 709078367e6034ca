// The machine's own TLS identity, made when the package was installed (a certificate authority that
// can name only "localhost" and 127.0.0.1, and one certificate for the agent). When it is present the
// agent serves it instead of the deployment's built-in certificate.
#pragma once

#include <string>

#include "agent/crypto/wipe.h"

namespace nobrix {

// The root folder the running agent was installed under: "" for the machine itself (the program in
// /opt/KELV/Nobrix), ROOT for ROOT/opt/KELV/Nobrix (a package unpacked elsewhere). False when the agent
// runs from a build tree, not from an installation.
bool InstallationRoot(std::string* root);

// $NOBRIX_IDENTITY_DIR when set (not looked at while the program's group is held), else
// ROOT/var/lib/kelv-nobrix of the installation; empty for an agent run from a build tree, which serves
// the deployment's certificate.
std::string LocalIdentityFolder();

// The bank origins the package admits into the browsers' policies: ROOT/usr/share/kelv-nobrix/origins.txt.
std::string PackageOriginsPath();

// The files of the identity in a folder.
std::string LocalCaPath(const std::string& folder);
std::string LocalCertificatePath(const std::string& folder);
std::string LocalKeyPath(const std::string& folder);

// The text of an identity's certificate and key, wiped when it goes.
struct LocalIdentityText {
    using Secret = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
    Secret certificate;
    Secret key;
};

// Reads the folder's certificate and key into *text. The installed agent does this while it still holds
// the group that may read the key. False with an empty *reason when the folder holds no identity at all
// (or is empty), false with why when its files cannot be read.
bool ReadLocalIdentity(const std::string& folder, LocalIdentityText* text, std::string* reason);

// Takes an identity read from the folder: when the key matches the certificate and fits the server's
// key buffer, the server installs them from now on (the key kept enciphered in memory under a constant
// drawn for this process, like the built-in one), the text is wiped and the result is true. Otherwise
// nothing changes and why is in *reason.
bool InstallLocalIdentity(LocalIdentityText* text, const std::string& folder, std::string* reason);

// ReadLocalIdentity, then InstallLocalIdentity.
bool UseLocalIdentity(const std::string& folder, std::string* reason);

}  // namespace nobrix
