#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// Files and folders that are the user's alone: made owner-only, checked that no other account
// can change them or the way to them, written and read without following what another
// account may have put at their names. One .cpp per platform.
namespace vkch::util {

/// Creates the directory and its parents, owner-only (0700) where modes exist.
std::error_code makePrivateDirs(const std::filesystem::path& dir);

/// Why a path is not the user's alone: the reasons ownDir and trustedFile give.
enum class PathTrust : int {
    notADirectory = 1,
    ownedByOther,
    openToOthers,
    aLink,
    othersCanChangeTheWay,
    othersLinkOnTheWay,
    notARegularFile,
};
/// The error for why; its message is the reason's text ("owned by another user", ...).
std::error_code pathTrustError(PathTrust why);

/// Checks that dir is a directory of this user's own, not a link, reached only through
/// folders that no other account (root aside) can change and links of the user's or root's:
/// otherwise whoever can change the way chooses where the user's files go. With closeIt, one
/// that group or others may enter is then made owner-only (0700) through the descriptor that
/// was checked; without, that is not looked at. On Windows the directories this program
/// makes carry an owner-only ACL, and only being a directory is checked. The reason, when it
/// fails, in the error ("not a directory", "a symbolic link", "owned by another user",
/// "inside a directory other users can change", "reached through another user's link",
/// "open to other users" when it could not be closed; the system's error otherwise). Others'
/// write access counts whether the mode bits or an access ACL grant it.
std::error_code ownDir(const std::filesystem::path& dir, bool closeIt);

/// Checks that no account but this user's and the administrator's can replace file or change
/// it: a regular file of theirs that others cannot write, reached as ownDir's directory is
/// (a sticky folder such as /tmp passes, since others cannot touch what is not theirs
/// there). Others' write access counts whether the mode bits or an access ACL grant it. On
/// Windows, the file's and each folder's ACL must grant no other account the right to
/// change, replace or add to them. The reason as ownDir gives it (and "not a regular file",
/// "open to other users" for the file itself), and in where the file, folder or link it
/// concerns.
std::error_code trustedFile(const std::filesystem::path& file, std::filesystem::path& where);

/// ownDir with closeIt, after making the directory and its missing parents owner-only on the
/// way (nothing is made beyond a part of the way that fails the check).
std::error_code makeOwnDir(const std::filesystem::path& dir);

/// Creates or truncates the file with the given mode and writes data whole. A symbolic link
/// at that name is not followed (an error).
std::error_code writeFileMode(const std::filesystem::path& file, std::string_view data, int mode);

/// Replaces file with data through a new owner-only temporary file beside it (the name and
/// ".tmp<process ID>") and a rename: readers see the old or the new content whole, and a
/// link planted at either name is replaced, never followed.
std::error_code writePrivateFile(const std::filesystem::path& file, std::string_view data);

/// Opens the file for appending, creating it owner-only (0600); nullptr on failure. Only a
/// regular file of the user's with that one name is taken (and made owner-only); whatever
/// else is at that name (a link, a named pipe, another user's file, one with a second name
/// elsewhere) is replaced by a new file, never written through or waited on.
std::FILE* openAppendPrivate(const std::filesystem::path& file);

/// The descriptor of file opened with open(2)'s flags as openAppendPrivate takes it: only a
/// regular file of the user's with that one name. Whatever else is there goes, and with
/// O_CREAT a new owner-only file is made in its place; -1 on failure (and when nothing of
/// the user's was there to open without O_CREAT). POSIX only.
int openOwnPlainFile(const std::filesystem::path& file, int flags);

/// Renames over an existing target.
std::error_code replaceFile(const std::filesystem::path& from, const std::filesystem::path& to);

/// Reads a whole file; a symbolic link at that name is not followed (an error). On Windows
/// the file is opened so that it can be replaced while it is read.
std::optional<std::string> readFile(const std::filesystem::path& file, std::error_code& ec);

/// Same, for a file that must be this user's own: on POSIX a regular file of another owner
/// is refused ("owned by another user"), since in a directory that was ever open to others
/// it may have been planted there.
std::optional<std::string> readOwnFile(const std::filesystem::path& file, std::error_code& ec);

}  // namespace vkch::util
