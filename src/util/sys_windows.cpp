// These headers must come in this order.
// clang-format off
#include <windows.h>
#include <shlobj.h>
#include <sddl.h>
// clang-format on

#include <fcntl.h>
#include <io.h>
#include <cstdlib>
#include <cwchar>
#include <vector>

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

std::optional<fs::path> userFallbackBase() {
    // The temporary folder of a Windows user lies in that user's own profile.
    std::error_code ec;
    auto tmp = fs::temp_directory_path(ec);
    if (ec || tmp.empty()) {
        return std::nullopt;
    }
    return tmp;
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

bool runningUnderWine() {
    static const bool wine = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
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

// Sockets are handles, limited by memory alone; no limit counts them.
std::uint64_t raiseOpenFileLimit() { return 0; }
std::uint64_t openFileLimit() { return 0; }
bool limitsRaised() { return false; }
bool restoreStartLimits() { return true; }

// The Windows heap gives back what it frees on its own.
void releaseFreeMemory() {}

}  // namespace vkch::util
