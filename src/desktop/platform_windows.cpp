#include <windows.h>

#include "desktop/install.hpp"
#include "desktop/platform.hpp"
#include "desktop/spawn_windows.hpp"
#include "util/sys.hpp"

namespace vkch::desktop {
namespace fs = std::filesystem;

namespace {

// The Windows system folder (C:\Windows\System32), from the system itself.
fs::path systemDir() {
    wchar_t buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return fs::path(L"C:\\Windows\\System32");
    }
    return fs::path(std::wstring(buf, n));
}

constexpr const wchar_t* runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* runValue = L"VarnockConnectHelper";

constexpr DWORD detachedFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;  // 0x00000208
constexpr DWORD breakawayFlags = detachedFlags | CREATE_BREAKAWAY_FROM_JOB;   // 0x01000208

std::error_code winError(LONG code) { return {static_cast<int>(code), std::system_category()}; }

/// UTF-8 of a path or key name, for the texts a person reads.
std::string narrow(const std::wstring& w) {
    auto u8 = fs::path(w).u8string();
    return std::string(u8.begin(), u8.end());
}

const wchar_t* const browserKeys[] = {
    L"Software\\Google\\Chrome\\NativeMessagingHosts\\com.varnock.connect_helper",
    L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.varnock.connect_helper",
    L"Software\\Chromium\\NativeMessagingHosts\\com.varnock.connect_helper",
    L"Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.varnock.connect_helper",
};

std::error_code setString(HKEY key, const wchar_t* name, const std::wstring& data) {
    auto bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
    return winError(
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes));
}

/// Quotes one argument the way CommandLineToArgvW and the C runtime read it back.
std::wstring quoteArg(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, L'\\');
    out += L'"';
    return out;
}

std::error_code create(const fs::path& exe, const std::wstring& cmdline, DWORD flags) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    std::wstring buf = cmdline;  // CreateProcessW may write into the command line
    if (!CreateProcessW(exe.empty() ? nullptr : exe.c_str(), buf.data(), nullptr, nullptr, FALSE,
                        flags, nullptr, nullptr, &si, &pi)) {
        return winError(static_cast<LONG>(GetLastError()));
    }
    // Released at once: nothing waits for the child.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
}

}  // namespace

std::string_view exeSuffix() { return ".exe"; }

std::wstring autostartCommand() { return L"\"" + helperExe().wstring() + L"\" --background"; }

std::error_code startDetached(const fs::path& exe, const std::vector<std::wstring>& args,
                              unsigned long* usedFlags) {
    std::wstring cmdline = L"\"" + exe.wstring() + L"\"";
    for (const auto& a : args) {
        cmdline += L" " + quoteArg(a);
    }
    // Inside a job that forbids breaking away the first try fails; the helper must still
    // start, then as part of that job.
    auto ec = create(exe, cmdline, breakawayFlags);
    DWORD used = breakawayFlags;
    if (ec) {
        ec = create(exe, cmdline, detachedFlags);
        used = detachedFlags;
    }
    if (!ec && usedFlags != nullptr) {
        *usedFlags = used;
    }
    return ec;
}

bool autostartEnabled() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD size = 0;
    LONG rc = RegQueryValueExW(key, runValue, nullptr, &type, nullptr, &size);
    RegCloseKey(key);
    return rc == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ);
}

std::error_code setAutostart(bool on) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, runKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr);
    if (rc != ERROR_SUCCESS) {
        return winError(rc);
    }
    std::error_code ec;
    if (on) {
        ec = setString(key, runValue, autostartCommand());
    } else {
        rc = RegDeleteValueW(key, runValue);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            ec = winError(rc);
        }
    }
    RegCloseKey(key);
    return ec;
}

std::error_code spawnHelper() { return startDetached(helperExe(), {L"--background"}, nullptr); }

OpenCommand openCommand(const std::wstring& url) {
    // By its full path: by name, Windows would first try the helper's own folder (Downloads,
    // say), where anyone's rundll32.exe would then run each time the page opens.
    auto rundll = systemDir() / L"rundll32.exe";
    return {rundll, quoteArg(rundll.wstring()) + L" url.dll,FileProtocolHandler " + quoteArg(url)};
}

void openURL(const std::string& url) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    auto cmd = openCommand(fs::path(std::u8string(url.begin(), url.end())).wstring());
    if (CreateProcessW(cmd.program.c_str(), cmd.commandLine.data(), nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

std::string autostartLocation() {
    return "HKCU\\" + narrow(runKey) + " (value " + narrow(runValue) + ")";
}

std::optional<StepError> registerNativeHost() {
    auto manifest = manifestPath();
    if (auto ec = util::writeFileMode(manifest, nmManifest(hostExe()), 0644)) {
        return StepError{"write the native-messaging manifest", narrow(manifest.wstring()), ec};
    }
    for (const wchar_t* path : browserKeys) {
        HKEY key = nullptr;
        LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                  &key, nullptr);
        if (rc != ERROR_SUCCESS) {
            return StepError{"create the registry key", "HKCU\\" + narrow(path), winError(rc)};
        }
        auto ec = setString(key, nullptr, manifest.wstring());
        RegCloseKey(key);
        if (ec) {
            return StepError{"set the registry key", "HKCU\\" + narrow(path), ec};
        }
    }
    return std::nullopt;
}

bool nativeHostRegisteredHere() {
    auto manifest = manifestPath();
    for (const wchar_t* path : browserKeys) {
        wchar_t buf[MAX_PATH * 4];
        DWORD size = sizeof buf;
        if (RegGetValueW(HKEY_CURRENT_USER, path, nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) !=
            ERROR_SUCCESS) {
            continue;
        }
        // The same file, however the path is spelled (letter case, short names).
        std::error_code ec;
        if (fs::equivalent(fs::path(buf), manifest, ec) && !ec) {
            return true;
        }
    }
    return false;
}

std::vector<StepError> unregisterNativeHost() {
    std::vector<StepError> failed;
    for (const wchar_t* path : browserKeys) {
        LONG rc = RegDeleteKeyW(HKEY_CURRENT_USER, path);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
            failed.push_back({"remove the registry key", "HKCU\\" + narrow(path), winError(rc)});
        }
    }
    std::error_code ec;
    auto manifest = manifestPath();
    if (!fs::remove(manifest, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        failed.push_back({"remove the native-messaging manifest", narrow(manifest.wstring()), ec});
    }
    return failed;
}

}  // namespace vkch::desktop
