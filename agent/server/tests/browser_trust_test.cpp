// Which NSS databases --trust writes to, and what trusting and untrusting leaves in them.
#include "agent/server/browser_trust.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/tests/scoped_environment.h"

namespace {

using namespace nobrix;
namespace fs = std::filesystem;

// A placeholder database: FindNssDatabases only looks for the file.
void Touch(const fs::path& folder) {
    // create_directories also makes the missing parents, such as .local and .local/share, and is
    // no error when the folder already exists.
    fs::create_directories(folder);
    std::ofstream(folder / "cert9.db") << "";
}

// One line per database: owner, folder and " (made)" when createIfMissing is set; a folder under
// home is shown with "~" in place of home. For example, home "/tmp/h" and folder
// "/tmp/h/.pki/nssdb" give "~/.pki/nssdb".
std::string Describe(const std::vector<NssDatabase>& databases, const std::string& home) {
    std::string text;
    for (const NssDatabase& d : databases) {
        std::string folder = d.folder.rfind(home, 0) == 0 ? "~" + d.folder.substr(home.size()) : d.folder;
        text += d.owner + " " + folder + (d.createIfMissing ? " (made)" : "") + "\n";
    }
    return text;
}

// Paths in databases get a placeholder cert9.db; paths in folders are made empty. Expected lists
// every line in the order FindNssDatabases returns them: Chromium stores first, then Firefox
// profiles.
TEST(BrowserTrustTest, FindsTheDatabaseEachBrowserReads) {
    struct Case {
        const char* name;
        std::vector<const char*> databases;  // under the home
        std::vector<const char*> folders;    // further folders under the home
        const char* expected;
    };
    const Case cases[] = {
        {"fresh home: Chromium's current store is made, the legacy one is not", {}, {},
         "Chromium / Chrome ~/.local/share/pki/nssdb (made)\n"},
        {"only the current store", {".local/share/pki/nssdb"}, {},
         "Chromium / Chrome ~/.local/share/pki/nssdb\n"},
        {"a legacy store is what Chromium reads while it exists", {".pki/nssdb", ".local/share/pki/nssdb"}, {},
         "Chromium / Chrome ~/.pki/nssdb\n"},
        {"an empty legacy folder does not count", {".local/share/pki/nssdb"}, {".pki/nssdb"},
         "Chromium / Chrome ~/.local/share/pki/nssdb\n"},
        {"Firefox profiles in the old and the XDG place, snap and flatpak; folders without a database skipped",
         {".local/share/pki/nssdb", ".mozilla/firefox/a.default", ".config/mozilla/firefox/b.default-release",
          "snap/firefox/common/.mozilla/firefox/c.default", ".var/app/org.mozilla.firefox/config/mozilla/firefox/d.x"},
         {".mozilla/firefox/Crash Reports", ".config/mozilla/firefox/Pending Pings"},
         "Chromium / Chrome ~/.local/share/pki/nssdb\n"
         "Firefox ~/.mozilla/firefox/a.default\n"
         "Firefox ~/.config/mozilla/firefox/b.default-release\n"
         "Firefox (snap) ~/snap/firefox/common/.mozilla/firefox/c.default\n"
         "Firefox (flatpak) ~/.var/app/org.mozilla.firefox/config/mozilla/firefox/d.x\n"},
        {"snap and flatpak Chromium follow the same rule inside their own homes",
         {".local/share/pki/nssdb", ".var/app/org.chromium.Chromium/.pki/nssdb"}, {"snap/chromium/current"},
         "Chromium / Chrome ~/.local/share/pki/nssdb\n"
         "Chromium (snap) ~/snap/chromium/current/.local/share/pki/nssdb (made)\n"
         "Chromium (flatpak) ~/.var/app/org.chromium.Chromium/.pki/nssdb\n"},
    };
    // Each case gets its own fresh home, so files from one case never reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        nobrix::testing::TemporaryFolder home;
        for (const char* d : c.databases) Touch(home.path() / d);
        for (const char* f : c.folders) fs::create_directories(home.path() / f);
        // The folders are given directly with the usual data and config locations, so this test
        // does not depend on the environment.
        const UserFolders folders{home.str(), home.str() + "/.local/share", home.str() + "/.config"};
        EXPECT_EQ(Describe(FindNssDatabases(folders), home.str()), c.expected);
    }
}

// Here the data and config folders come from HOME, XDG_DATA_HOME and XDG_CONFIG_HOME through
// CurrentUserFolders. The expected lines show that both stores are found under the XDG folders
// "data" and "config", not under .local/share or .config.
TEST(BrowserTrustTest, XdgFoldersFromTheEnvironment) {
    nobrix::testing::TemporaryFolder home;
    Touch(home.path() / "data/pki/nssdb");
    Touch(home.path() / "config/mozilla/firefox/p.default");
    nobrix::testing::ScopedEnvironment env;
    env.Set("HOME", home.str().c_str());
    env.Set("XDG_DATA_HOME", (home.str() + "/data").c_str());
    env.Set("XDG_CONFIG_HOME", (home.str() + "/config").c_str());
    EXPECT_EQ(Describe(FindNssDatabases(CurrentUserFolders()), home.str()),
              "Chromium / Chrome ~/data/pki/nssdb\nFirefox ~/config/mozilla/firefox/p.default\n");
}

// Real databases through certutil: a user's own authority in Chromium's current store and a Firefox
// profile in the XDG place; trusting a development authority there and removing it again.
class BrowserTrustStoreTest : public ::testing::Test {
protected:
    // Builds two real, empty-password databases in the places FindNssDatabases looks for:
    // Chromium's current store and one Firefox profile. It then makes three authorities and puts
    // the user's own and the machine's into the Chromium store with trust "C,,", trusted for SSL
    // servers. The development authority is left out for the tests to add.
    void SetUp() override {
        std::string ignored;
        // Only a negative result, meaning certutil could not be run at all, skips the test.
        if (RunAndCapture({"certutil", "-H"}, &ignored) < 0) GTEST_SKIP() << "certutil (libnss3-tools) is missing";
        chromium_ = home_.str() + "/.local/share/pki/nssdb";
        firefox_ = home_.str() + "/.config/mozilla/firefox/t.default-release";
        for (const std::string& folder : {chromium_, firefox_}) {
            fs::create_directories(folder);
            // The "sql:" prefix makes certutil use the cert9.db format, the same file Touch
            // imitates above.
            ASSERT_EQ(RunAndCapture({"certutil", "-N", "-d", "sql:" + folder, "--empty-password"}, &ignored), 0);
        }
        userCa_ = MakeCa("User Own CA");
        machineCa_ = MakeCa("Nobrix Local CA 0123abcd");
        developmentCa_ = MakeCa("Kelv Commercial Bank Development CA");
        for (const std::string& ca : {userCa_, machineCa_}) {
            // The nickname is made by CaNickname from the PEM text, the same way Trust looks it
            // up, so later checks find these entries.
            ASSERT_EQ(RunAndCapture({"certutil", "-A", "-d", "sql:" + chromium_, "-t", "C,,", "-n",
                                     CaNickname(Read(ca)), "-i", ca}, &ignored), 0);
        }
    }

    // Each call takes a new base name from made_ ("0", "1", ...), so no call overwrites an earlier
    // key or certificate. It makes a self-signed P-256 CA valid for two days and returns the PEM
    // path; openssl's output is shown when it fails.
    std::string MakeCa(const std::string& name) {
        const std::string base = home_.str() + "/" + std::to_string(made_++);
        std::string output;
        EXPECT_EQ(RunAndCapture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                 "-nodes", "-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj",
                                 "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE"}, &output), 0) << output;
        return base + ".pem";
    }

    static std::string Read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    NssTrust Trust(const std::string& folder, const std::string& ca) {
        return CheckNssTrust(folder, CaNickname(Read(ca)), Read(ca));
    }

    // home_ must stay declared before folders_: members are built in declaration order, and
    // folders_ reads home_.str().
    nobrix::testing::TemporaryFolder home_;
    UserFolders folders_{home_.str(), home_.str() + "/.local/share", home_.str() + "/.config"};
    std::string chromium_, firefox_, userCa_, machineCa_, developmentCa_;
    int made_ = 0;
};

TEST_F(BrowserTrustStoreTest, TrustAddsToTheStoresReadAndKeepsWhatWasThere) {
    std::string out;
    ASSERT_EQ(TrustLocalCa(developmentCa_, folders_, out), 0) << out;
    EXPECT_EQ(out, "Chromium / Chrome: trusted in " + chromium_ + "\nFirefox: trusted in " + firefox_ + "\n");
    EXPECT_FALSE(fs::exists(home_.path() / ".pki")) << "the legacy store was made";
    EXPECT_EQ(Trust(chromium_, developmentCa_), NssTrust::kTrusted);
    EXPECT_EQ(Trust(firefox_, developmentCa_), NssTrust::kTrusted);
    EXPECT_EQ(Trust(chromium_, userCa_), NssTrust::kTrusted);
    EXPECT_EQ(Trust(chromium_, machineCa_), NssTrust::kTrusted) << "the machine's authority went";

    // out is cleared before each call so that each check sees only that call's report.
    out.clear();
    ASSERT_EQ(TrustLocalCa(developmentCa_, folders_, out), 0) << out;
    EXPECT_EQ(out, "Chromium / Chrome: already trusted in " + chromium_ + "\nFirefox: already trusted in " + firefox_ + "\n");

    // A new development authority under the same name replaces the old one.
    const std::string renewed = MakeCa("Kelv Commercial Bank Development CA");
    out.clear();
    ASSERT_EQ(TrustLocalCa(renewed, folders_, out), 0) << out;
    EXPECT_EQ(Trust(chromium_, renewed), NssTrust::kTrusted);
    // The earlier certificate with the same name is gone, though it was never untrusted by name.
    EXPECT_EQ(Trust(chromium_, developmentCa_), NssTrust::kAbsent);

    out.clear();
    // Untrusting uses the renewed certificate and removes it from both stores while leaving the
    // others.
    ASSERT_EQ(UntrustLocalCa(renewed, folders_, out), 0) << out;
    EXPECT_EQ(out, "Chromium / Chrome: removed from " + chromium_ + "\nFirefox: removed from " + firefox_ + "\n");
    EXPECT_EQ(Trust(chromium_, renewed), NssTrust::kAbsent);
    EXPECT_EQ(Trust(firefox_, renewed), NssTrust::kAbsent);
    EXPECT_EQ(Trust(chromium_, userCa_), NssTrust::kTrusted);
    EXPECT_EQ(Trust(chromium_, machineCa_), NssTrust::kTrusted);
    EXPECT_FALSE(fs::exists(home_.path() / ".pki"));
}

// A machine authority whose name differs only in its suffix replaces the earlier machine authority
// and no other; the user's own authority survives both trusting and untrusting.
TEST_F(BrowserTrustStoreTest, MachineAuthorityReplacesItsEarlierIdentityOnly) {
    const std::string next = MakeCa("Nobrix Local CA 4567cdef");
    std::string out;
    ASSERT_EQ(TrustLocalCa(next, folders_, out), 0) << out;
    EXPECT_EQ(Trust(chromium_, next), NssTrust::kTrusted);
    EXPECT_EQ(Trust(chromium_, machineCa_), NssTrust::kAbsent);
    EXPECT_EQ(Trust(chromium_, userCa_), NssTrust::kTrusted);
    out.clear();
    ASSERT_EQ(UntrustLocalCa(next, folders_, out), 0) << out;
    EXPECT_EQ(Trust(chromium_, next), NssTrust::kAbsent);
    EXPECT_EQ(Trust(chromium_, userCa_), NssTrust::kTrusted);
}

// With no Firefox profile, trusting still returns 0: Chromium is trusted, and Firefox is only
// reported as having no profile yet.
TEST_F(BrowserTrustStoreTest, ReportsFirefoxWithoutAProfile) {
    fs::remove_all(home_.path() / ".config/mozilla");
    std::string out;
    ASSERT_EQ(TrustLocalCa(developmentCa_, folders_, out), 0) << out;
    EXPECT_EQ(out, "Chromium / Chrome: trusted in " + chromium_ +
                   "\nFirefox: no profile yet (start it once, then run this again)\n");
}

}  // namespace
