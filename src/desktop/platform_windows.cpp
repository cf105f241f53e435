#include <windows.h>

#include <memory>

#include "desktop/install.hpp"
#include "desktop/platform.hpp"
#include "desktop/spawn_windows.hpp"
#include "state/state.hpp"
#include "util/files.hpp"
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

// The standard handles a child gets instead of inheriting ours: they alone are inherited,
// whatever else of ours is inheritable (a native host's pipes from the browser are).
struct StdHandles {
    HANDLE in = nullptr;
    HANDLE out = nullptr;
    HANDLE err = nullptr;
};

// Starts the process; with process set, its handle is handed over instead of closed.
std::error_code create(const fs::path& exe, const std::wstring& cmdline, DWORD flags,
                       const StdHandles* stdio = nullptr, HANDLE* process = nullptr) {
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(STARTUPINFOW);
    si.StartupInfo.dwFlags = STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    std::unique_ptr<char[]> attrBuf;
    // The attribute list points at this array until it is deleted. stdin and stdout share one
    // handle; a list may name a handle once.
    HANDLE list[2] = {};
    BOOL inherit = FALSE;
    if (stdio != nullptr) {
        list[0] = stdio->in;
        list[1] = stdio->err;
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attrBuf = std::make_unique<char[]>(size);
        auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
        if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
            return winError(static_cast<LONG>(GetLastError()));
        }
        if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                       sizeof list, nullptr, nullptr)) {
            auto ec = winError(static_cast<LONG>(GetLastError()));
            DeleteProcThreadAttributeList(attrs);
            return ec;
        }
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = stdio->in;
        si.StartupInfo.hStdOutput = stdio->out;
        si.StartupInfo.hStdError = stdio->err;
        si.lpAttributeList = attrs;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
        inherit = TRUE;
    }
    PROCESS_INFORMATION pi{};
    std::wstring buf = cmdline;  // CreateProcessW may write into the command line
    BOOL ok = CreateProcessW(exe.empty() ? nullptr : exe.c_str(), buf.data(), nullptr, nullptr,
                             inherit, flags, nullptr, nullptr, &si.StartupInfo, &pi);
    DWORD err = ok ? 0 : GetLastError();
    if (si.lpAttributeList != nullptr) {
        DeleteProcThreadAttributeList(si.lpAttributeList);
    }
    if (!ok) {
        return winError(static_cast<LONG>(err));
    }
    // Released at once unless the caller watches it: nothing waits for the child.
    CloseHandle(pi.hThread);
    if (process != nullptr) {
        *process = pi.hProcess;
    } else {
        CloseHandle(pi.hProcess);
    }
    return {};
}

// Inside a job that forbids breaking away the first try fails; the helper must still start,
// then as part of that job.
std::error_code createDetached(const fs::path& exe, const std::wstring& cmdline,
                               const StdHandles* stdio, HANDLE* process, DWORD* used) {
    auto ec = create(exe, cmdline, breakawayFlags, stdio, process);
    *used = breakawayFlags;
    if (ec) {
        ec = create(exe, cmdline, detachedFlags, stdio, process);
        *used = detachedFlags;
    }
    return ec;
}

// A started helper: its process and the reading end of its standard error.
struct Watched {
    HANDLE process = nullptr;
    HANDLE errRead = nullptr;
    bool ended = false;
    std::optional<std::string> why;
    Watched() = default;
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;
    ~Watched() {
        if (process != nullptr) {
            CloseHandle(process);
        }
        if (errRead != nullptr) {
            CloseHandle(errRead);
        }
    }

    // The first line it wrote, as much of it as a person reads; only what is already there.
    std::string errorText() {
        constexpr DWORD most = 2048;
        std::string text;
        char buf[512];
        DWORD avail = 0;
        while (text.size() < most && PeekNamedPipe(errRead, nullptr, 0, nullptr, &avail, nullptr) &&
               avail > 0) {
            DWORD n = 0;
            if (!ReadFile(errRead, buf, sizeof buf < avail ? DWORD(sizeof buf) : avail, &n,
                          nullptr) ||
                n == 0) {
                break;
            }
            text.append(buf, n);
        }
        text = text.substr(0, text.find('\n'));
        while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        return text.substr(0, most);
    }

    std::optional<std::string> check() {
        if (ended || WaitForSingleObject(process, 0) != WAIT_OBJECT_0) {
            return why;
        }
        ended = true;
        DWORD code = 0;
        if (!GetExitCodeProcess(process, &code) || code == 0) {
            return why;
        }
        why = errorText();
        if (why->empty()) {
            why = "helper ended with status " + std::to_string(code);
        }
        return why;
    }
};

}  // namespace

std::string_view exeSuffix() { return ".exe"; }

std::wstring autostartCommand() { return L"\"" + helperExe().wstring() + L"\" --background"; }

std::error_code startDetached(const fs::path& exe, const std::vector<std::wstring>& args,
                              unsigned long* usedFlags) {
    std::wstring cmdline = L"\"" + exe.wstring() + L"\"";
    for (const auto& a : args) {
        cmdline += L" " + quoteArg(a);
    }
    DWORD used = 0;
    auto ec = createDetached(exe, cmdline, nullptr, nullptr, &used);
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
        if (auto problem = programFileProblem()) {
            RegCloseKey(key);
            return problem->ec;
        }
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

std::error_code spawnHelper(EarlyEnd& ended) {
    ended = nullptr;
    auto exe = helperExe();
    std::wstring cmdline = L"\"" + exe.wstring() + L"\" --background";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    auto w = std::make_shared<Watched>();
    HANDLE errWrite = nullptr;
    if (!CreatePipe(&w->errRead, &errWrite, &sa, 0)) {
        w->errRead = nullptr;
        return winError(static_cast<LONG>(GetLastError()));
    }
    SetHandleInformation(w->errRead, HANDLE_FLAG_INHERIT, 0);
    // Standard output leads somewhere (NUL), so the helper does not take its parent's console
    // for it; the console would then also take the standard error meant for us.
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) {
        auto ec = winError(static_cast<LONG>(GetLastError()));
        CloseHandle(errWrite);
        return ec;
    }
    StdHandles stdio{nul, nul, errWrite};
    DWORD used = 0;
    auto ec = createDetached(exe, cmdline, &stdio, &w->process, &used);
    CloseHandle(errWrite);
    CloseHandle(nul);
    if (ec) {
        w->process = nullptr;
        return ec;
    }
    ended = [w] { return w->check(); };
    return {};
}

namespace {

std::optional<fs::path> markPath() {
    auto dir = state::configDir();
    if (dir.empty()) {
        return std::nullopt;
    }
    return dir / L"helper.lock";
}

}  // namespace

void markHelperProcess() {
    auto path = markPath();
    if (!path) {
        return;
    }
    HANDLE f = CreateFileW(path->c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return;
    }
    // Every helper holds a shared lock on the first byte for its whole life; the handle is
    // never closed, so the lock goes with the process, however it ends. An uninstall's look
    // holds the exclusive lock for an instant only.
    for (int tries = 0;; ++tries) {
        OVERLAPPED ov{};
        if (LockFileEx(f, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
            return;
        }
        if (tries == 20) {
            CloseHandle(f);
            return;
        }
        Sleep(50);
    }
}

bool helperProcessExists() {
    auto path = markPath();
    if (!path) {
        return false;
    }
    HANDLE f = CreateFileW(path->c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        return false;
    }
    // An exclusive lock is refused while any helper holds its shared one.
    OVERLAPPED ov{};
    bool held = !LockFileEx(f, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov) &&
                GetLastError() == ERROR_LOCK_VIOLATION;
    CloseHandle(f);  // releases the lock if it was taken
    return held;
}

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
    if (auto problem = programFileProblem()) {
        return problem;
    }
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

namespace {

// Registering made each host key with any parent that was missing (the browser's own, for
// a browser never installed); those that are left empty go too, from the bottom up. A key
// with anything in it stays, and so does Software itself.
void removeEmptyParents(std::wstring path) {
    for (auto cut = path.rfind(L'\\'); cut != std::wstring::npos; cut = path.rfind(L'\\')) {
        path.resize(cut);
        if (path.find(L'\\') == std::wstring::npos) {
            return;
        }
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &key) !=
            ERROR_SUCCESS) {
            return;
        }
        DWORD subkeys = 0;
        DWORD values = 0;
        LONG rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                   &values, nullptr, nullptr, nullptr, nullptr);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS || subkeys != 0 || values != 0 ||
            RegDeleteKeyW(HKEY_CURRENT_USER, path.c_str()) != ERROR_SUCCESS) {
            return;
        }
    }
}

}  // namespace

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
            continue;
        }
        removeEmptyParents(path);
    }
    std::error_code ec;
    auto manifest = manifestPath();
    if (!fs::remove(manifest, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        failed.push_back({"remove the native-messaging manifest", narrow(manifest.wstring()), ec});
    }
    return failed;
}

}  // namespace vkch::desktop
