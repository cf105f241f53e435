// These headers must come in this order.
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <fcntl.h>
#include <io.h>
#include <cstdlib>
#include <cwchar>

#include "util/sys.hpp"

namespace vkch::util {
namespace fs = std::filesystem;

void setEnv(const char* name, const std::optional<std::string>& value) {
    // An empty value removes the variable with _putenv_s; that matches "unset" here.
    _putenv_s(name, value ? value->c_str() : "");
}

std::optional<fs::path> getEnvPath(const char* name) {
    std::wstring wname(name, name + std::strlen(name));
    const wchar_t* v = _wgetenv(wname.c_str());
    if (v == nullptr) {
        return std::nullopt;
    }
    return fs::path(std::wstring(v));
}

std::optional<fs::path> userConfigBase() {
    PWSTR p = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &p) == S_OK && p != nullptr) {
        fs::path r(p);
        CoTaskMemFree(p);
        return r;
    }
    if (p != nullptr) {
        CoTaskMemFree(p);
    }
    auto appdata = getEnvPath("APPDATA");
    if (appdata && !appdata->empty()) {
        return appdata;
    }
    return std::nullopt;
}

fs::path selfExePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) {
            break;
        }
        if (n < buf.size()) {
            buf.resize(n);
            fs::path p(buf);
            std::error_code ec;
            auto r = fs::canonical(p, ec);
            return ec ? p : r;
        }
        buf.resize(buf.size() * 2);
    }
    return fs::path(programName());
}

std::int64_t processId() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

std::error_code makePrivateDirs(const fs::path& dir) {
    // The per-user profile folders already carry an owner-only ACL that new folders inherit.
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
}

std::error_code writeFileMode(const fs::path& file, std::string_view data, int /*mode*/) {
    FILE* f = _wfopen(file.c_str(), L"wb");
    if (f == nullptr) {
        return {errno, std::generic_category()};
    }
    std::size_t n = std::fwrite(data.data(), 1, data.size(), f);
    int closeRc = std::fclose(f);
    if (n != data.size() || closeRc != 0) {
        return std::make_error_code(std::errc::io_error);
    }
    return {};
}

std::FILE* openAppendPrivate(const fs::path& file) { return _wfopen(file.c_str(), L"ab"); }

std::error_code replaceFile(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return {static_cast<int>(GetLastError()), std::system_category()};
    }
    return {};
}

void attachParentConsole() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out != nullptr && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN) {
        return;  // already redirected to a file or pipe
    }
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        (void)std::freopen("CONOUT$", "w", stdout);
        (void)std::freopen("CONOUT$", "w", stderr);
    }
}

void binaryStdio() {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
}

void ignoreBrokenPipe() {}

// The Windows heap gives back what it frees on its own.
void releaseFreeMemory() {}

}  // namespace vkch::util
