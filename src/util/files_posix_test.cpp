/*
 * Runs trustedFile over a table of small folder trees, each with at most one thing wrong, and
 * compares the reason and the place it reports. For each case the tree is removed and rebuilt in a
 * state that passes, then the case's plant function adds the program and whatever should be
 * refused. The checks walk down from the root, so the temporary directory and the folders above it
 * must pass too.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "util/files.hpp"
#include "util/sys.hpp"

// What only POSIX systems let a test set up: files and folders of another account, links,
// access ACLs.
namespace vkch::util {
namespace {
namespace fs = std::filesystem;

// Only the shell's exit status counts; the output is thrown away.
bool haveSetfacl() { return std::system("command -v setfacl >/dev/null 2>&1") == 0; }

// The entry and the path go to the shell in single quotes, so neither may contain one. A failed
// ASSERT leaves this helper only, not the test that called it.
void setfacl(const std::string& entry, const fs::path& p) {
    const std::string cmd = "setfacl -m '" + entry + "' '" + p.string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The program that the browsers and the log-in start must be one no other account can
// replace: a file of the user's (or root's) that others cannot write, in folders they cannot
// change, by their mode bits or by an ACL that names them.
TEST(TrustedFile, OnlyAFileNoOtherAccountCanReplaceOrChangePasses) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can make files of another user";
    }
    const bool acl = haveSetfacl();
    const fs::path base = fs::temp_directory_path() / ("vkch-trust-" + std::to_string(::getpid()));
    // Must be neither root nor the effective user, whom trustedOwner accepts; the ACL entries
    // below name the same number.
    const uid_t other = 65534;
    auto folder = [](const fs::path& p, mode_t mode) {
        fs::create_directories(p);
        // Set apart from the creation, because the umask would take write bits off a mode such as
        // 0777.
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    auto program = [](const fs::path& p, mode_t mode) {
        std::ofstream(p) << "#!/bin/sh\n";
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    };
    struct Case {
        const char* name;
        // Run only after the tree is rebuilt, not when the table is made.
        std::function<void()> plant;
        fs::path file;
        const char* error;  // empty: the file passes
        fs::path where;     // the place the error names
        bool needsAcl = false;
    };
    const Case cases[] = {
        {"a file of the user's in a private folder",
         [&] { program(base / "apps" / "helper", 0755); },
         base / "apps" / "helper",
         "",
         {}},
        {"a file of the user's in a sticky folder everyone can write, like /tmp",
         [&] {
             // The sticky bit alone lets this folder through, although its mode is open to
             // everyone; the file in it is then checked by itself.
             folder(base / "tmp", 01777);
             program(base / "tmp" / "helper", 0755);
         },
         base / "tmp" / "helper",
         "",
         {}},
        {"a folder everyone can write",
         [&] {
             // The same open mode without the sticky bit: the walk stops at the folder and never
             // looks at the program.
             folder(base / "open", 0777);
             program(base / "open" / "helper", 0755);
         },
         base / "open" / "helper", "inside a directory other users can change", base / "open"},
        {"a folder of another account's on the way",
         [&] {
             folder(base / "theirs" / "bin", 0755);
             program(base / "theirs" / "bin" / "helper", 0755);
             // With mode 0755 only the owner is wrong here, and that is enough, since an owner can
             // change the mode at will.
             ASSERT_EQ(::chown((base / "theirs").c_str(), other, other), 0);
         },
         base / "theirs" / "bin" / "helper", "inside a directory other users can change",
         base / "theirs"},
        {"a link of another account's on the way",
         [&] {
             folder(base / "real", 0755);
             program(base / "real" / "helper", 0755);
             fs::create_symlink(base / "real", base / "via");
             // lchown changes the link itself, where chown would follow it and give away the real
             // folder. That folder would pass, so the refusal comes from the link's owner.
             ASSERT_EQ(::lchown((base / "via").c_str(), other, other), 0);
         },
         base / "via" / "helper", "reached through another user's link", base / "via"},
        {"the file writable by everyone", [&] { program(base / "apps" / "helper", 0777); },
         base / "apps" / "helper", "open to other users", base / "apps" / "helper"},
        {"the file another account's",
         [&] {
             program(base / "apps" / "helper", 0755);
             ASSERT_EQ(::chown((base / "apps" / "helper").c_str(), other, other), 0);
         },
         base / "apps" / "helper", "owned by another user", base / "apps" / "helper"},
        {"the file a link",
         [&] {
             program(base / "apps" / "real", 0755);
             // Refused although the link and its target are both root's: the last name may not be
             // a link, whoever owns it.
             fs::create_symlink(base / "apps" / "real", base / "apps" / "helper");
         },
         base / "apps" / "helper", "a symbolic link", base / "apps" / "helper"},
        {"the file a folder", [&] { folder(base / "apps" / "helper", 0755); },
         base / "apps" / "helper", "not a regular file", base / "apps" / "helper"},
        {"a folder whose ACL lets another account write",
         [&] {
             program(base / "apps" / "helper", 0755);
             setfacl("u:65534:rwx", base / "apps");
         },
         base / "apps" / "helper", "inside a directory other users can change", base / "apps",
         true},
        {"a folder whose ACL lets a shared group write",
         [&] {
             program(base / "apps" / "helper", 0755);
             // A group other than the process's effective one is never taken for the user's
             // private group, so its write access counts as others'.
             setfacl("g:100:rwx", base / "apps");
         },
         base / "apps" / "helper", "inside a directory other users can change", base / "apps",
         true},
        {"a file whose ACL lets another account write",
         [&] {
             program(base / "apps" / "helper", 0755);
             setfacl("u:65534:rw", base / "apps" / "helper");
         },
         base / "apps" / "helper", "open to other users", base / "apps" / "helper", true},
        {"ACLs that name only the user and readers",
         [&] {
             program(base / "apps" / "helper", 0755);
             // This entry raises the ACL's mask to rwx, which the mode shows as group write. The
             // file must still pass, as the entry that can write is root's and the others only
             // read.
             setfacl("u:0:rwx", base / "apps");
             setfacl("u:65534:rx", base / "apps");
             setfacl("g:100:r", base / "apps" / "helper");
         },
         base / "apps" / "helper",
         "",
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsAcl && !acl) {
            // A failure and not a skip, so a run without the ACL cases cannot look complete; the
            // other cases still run.
            ADD_FAILURE() << "setfacl is missing (Debian package acl)";
            continue;
        }
        // Also clears what a run that broke off may have left under this name.
        fs::remove_all(base);
        folder(base, 0700);
        folder(base / "apps", 0755);
        c.plant();
        fs::path where;
        auto ec = trustedFile(c.file, where);
        EXPECT_EQ(ec ? ec.message() : "", c.error);
        // On success where holds the file last looked at, and the table gives no place to compare
        // it with.
        if (*c.error != '\0') {
            EXPECT_EQ(where, c.where);
        }
    }
    fs::remove_all(base);
}

}  // namespace
}  // namespace vkch::util
