// These headers must come in this order.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <fcntl.h>
#include <io.h>
#include <cstdio>
#include <string>
#include <vector>

#include "util/files.hpp"
#include "util/sys.hpp"
#include "util/testing.hpp"

namespace vkch::util {
namespace fs = std::filesystem;

namespace {

// An ACL that lets only this user in, and nothing be inherited from above: files of the
// program may sit under a folder outside the profile (VKCH_CONFIG_DIR) that others can read.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
            return;
        }
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::vector<unsigned char> buf(size);
        LPWSTR sid = nullptr;
        if (size != 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
            ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
            std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
            LocalFree(sid);
            ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                 nullptr);
        }
        CloseHandle(token);
        attrs.nLength = sizeof attrs;
        attrs.lpSecurityDescriptor = sd;
        attrs.bInheritHandle = FALSE;
    }
    ~OwnerOnly() {
        if (sd != nullptr) {
            LocalFree(sd);
        }
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    /// nullptr when the ACL could not be built: the object then gets the default one.
    SECURITY_ATTRIBUTES* get() { return sd != nullptr ? &attrs : nullptr; }

private:
    PSECURITY_DESCRIPTOR sd = nullptr;
    SECURITY_ATTRIBUTES attrs{};
};

std::error_code lastError() { return {static_cast<int>(GetLastError()), std::system_category()}; }

// A new or truncated file with the owner-only ACL, as a C stream opened with mode.
std::FILE* createPrivate(const fs::path& file, DWORD access, DWORD disposition, const char* mode,
                         std::error_code& ec) {
    OwnerOnly acl;
    // Others may read, and two helpers started together may both append to the log.
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(file.c_str(), access, share, acl.get(), disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = lastError();
        return nullptr;
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        ec = std::make_error_code(std::errc::too_many_files_open);
        return nullptr;
    }
    std::FILE* f = _fdopen(fd, mode);
    if (f == nullptr) {
        _close(fd);
        ec = std::make_error_code(std::errc::io_error);
    }
    return f;
}

}  // namespace

std::error_code makePrivateDirs(const fs::path& dir) {
    std::error_code ec;
    if (fs::is_directory(dir, ec)) {
        return {};
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto e = makePrivateDirs(dir.parent_path())) {
            return e;
        }
    }
    OwnerOnly acl;
    if (!CreateDirectoryW(dir.c_str(), acl.get()) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return lastError();
    }
    return {};
}

std::error_code ownDir(const fs::path& dir, bool) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    }
    return {};
}

std::error_code makeOwnDir(const fs::path& dir) {
    if (auto ec = makePrivateDirs(dir)) {
        return ec;
    }
    return ownDir(dir, true);
}

namespace {

// The accounts that may hold the right to change the program's file: the user, the system,
// the administrators and the service that owns Windows' own folders.
bool trustedSid(PSID sid, PSID user) {
    if (user != nullptr && EqualSid(sid, user)) {
        return true;
    }
    for (auto kind : {WinLocalSystemSid, WinBuiltinAdministratorsSid, WinCreatorOwnerSid,
                      WinCreatorOwnerRightsSid}) {
        if (IsWellKnownSid(sid, kind)) {
            return true;
        }
    }
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return false;
    }
    const bool installer =
        std::wstring(text) == L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    LocalFree(text);
    return installer;
}

// What lets an account change each place: the file itself (write, replace, delete, take
// over); the folder it lies in, where a new file planted beside it is loaded as one of its
// libraries; and a folder further up, whose entries must not be renamed or deleted.
constexpr ACCESS_MASK changesFile = FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER |
                                    DELETE | GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK changesFolderOfFile = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                                            FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE |
                                            GENERIC_WRITE | GENERIC_ALL;
constexpr ACCESS_MASK changesWay =
    FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | DELETE | GENERIC_ALL;

// Whether the descriptor lets an account other than the trusted ones take one of rights: an
// untrusted owner (who may always rewrite the ACL), no ACL at all, or an allowing entry for
// such an account that applies to the object itself.
bool grantsOthers(PSECURITY_DESCRIPTOR sd, ACCESS_MASK rights, PSID user) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(sd, &owner, &defaulted) || owner == nullptr ||
        !trustedSid(owner, user)) {
        return true;
    }
    BOOL present = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present ||
        dacl == nullptr) {
        return true;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            return true;
        }
        const auto* head = static_cast<const ACE_HEADER*>(ace);
        if (head->AceType != ACCESS_ALLOWED_ACE_TYPE || (head->AceFlags & INHERIT_ONLY_ACE) != 0) {
            continue;
        }
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if ((allowed->Mask & rights) != 0 &&
            !trustedSid(reinterpret_cast<PSID>(&allowed->SidStart), user)) {
            return true;
        }
    }
    return false;
}

std::vector<unsigned char> currentUser() {
    std::vector<unsigned char> buf;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return buf;
    }
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buf.resize(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
        buf.clear();
    }
    CloseHandle(token);
    return buf;
}

}  // namespace

bool FilesTestSeam::grantsOthers(const std::wstring& sddl, Place place) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        return true;
    }
    auto userBuf = currentUser();
    PSID user = userBuf.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(userBuf.data())->User.Sid;
    const ACCESS_MASK rights = place == Place::file           ? changesFile
                               : place == Place::folderOfFile ? changesFolderOfFile
                                                              : changesWay;
    const bool open = vkch::util::grantsOthers(sd, rights, user);
    LocalFree(sd);
    return open;
}

std::error_code trustedFile(const fs::path& file, fs::path& where) {
    where = file;
    // Wine makes up these ACLs from the Unix modes, without the sticky bit: every folder
    // under /tmp would read as open to everyone. Nothing it says about them is Windows'.
    if (runningUnderWine()) {
        return {};
    }
    auto userBuf = currentUser();
    PSID user = userBuf.empty() ? nullptr : reinterpret_cast<TOKEN_USER*>(userBuf.data())->User.Sid;
    std::error_code ec;
    const fs::path abs = fs::absolute(file, ec).lexically_normal();
    if (ec) {
        where = file;
        return ec;
    }
    ACCESS_MASK rights = changesFile;
    for (fs::path at = abs;; at = at.parent_path()) {
        where = at;
        PSECURITY_DESCRIPTOR sd = nullptr;
        DWORD rc = GetNamedSecurityInfoW(at.c_str(), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, nullptr, &sd);
        if (rc != ERROR_SUCCESS) {
            return {static_cast<int>(rc), std::system_category()};
        }
        const bool open = grantsOthers(sd, rights, user);
        LocalFree(sd);
        if (open) {
            return pathTrustError(rights == changesFile ? PathTrust::openToOthers
                                                        : PathTrust::othersCanChangeTheWay);
        }
        if (!at.has_relative_path() || at.parent_path() == at) {
            return {};
        }
        rights = rights == changesFile ? changesFolderOfFile : changesWay;
    }
}

std::error_code writeFileMode(const fs::path& file, std::string_view data, int /*mode*/) {
    std::error_code ec;
    std::FILE* f = createPrivate(file, GENERIC_WRITE, CREATE_ALWAYS, "wb", ec);
    if (f == nullptr) {
        return ec;
    }
    std::size_t n = std::fwrite(data.data(), 1, data.size(), f);
    int closeRc = std::fclose(f);
    if (n != data.size() || closeRc != 0) {
        return std::make_error_code(std::errc::io_error);
    }
    return {};
}

std::FILE* openAppendPrivate(const fs::path& file) {
    std::error_code ec;
    std::FILE* f = createPrivate(file, FILE_APPEND_DATA, OPEN_ALWAYS, "ab", ec);
    if (f != nullptr) {
        std::fseek(f, 0, SEEK_END);
    }
    return f;
}

std::error_code replaceFile(const fs::path& from, const fs::path& to) {
    // A reader that opened the target without delete sharing (another program, an editor)
    // blocks the rename for as long as it holds it: retry for a while before giving up.
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
            return {};
        }
        DWORD e = GetLastError();
        if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt >= 40) {
            return {static_cast<int>(e), std::system_category()};
        }
        Sleep(50);
    }
}

std::optional<std::string> readFile(const fs::path& file, std::error_code& ec) {
    ec.clear();
    // Delete sharing lets the writer replace the file while it is read here.
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = lastError();
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        CloseHandle(h);
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return std::nullopt;
    }
    std::string out;
    char buf[8192];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        out.append(buf, n);
    }
    CloseHandle(h);
    return out;
}

std::optional<std::string> readOwnFile(const fs::path& file, std::error_code& ec) {
    return readFile(file, ec);
}

}  // namespace vkch::util
