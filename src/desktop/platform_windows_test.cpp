#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cwctype>
#include <filesystem>
#include <thread>

#include "desktop/install.hpp"
#include "desktop/platform.hpp"
#include "desktop/spawn_windows.hpp"
#include "eventually.hpp"

namespace vkch::desktop {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const wchar_t* runKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> readRunValue(DWORD* typeOut = nullptr) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    wchar_t buf[4096];
    DWORD size = sizeof buf;
    DWORD type = 0;
    LONG rc = RegQueryValueExW(key, L"VarnockConnectHelper", nullptr, &type,
                               reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (typeOut != nullptr) {
        *typeOut = type;
    }
    return std::wstring(buf, size / sizeof(wchar_t) - (size >= 2 ? 1 : 0));
}

TEST(WindowsAutostart, RunValueOnOffAndForeignValues) {
    ASSERT_FALSE(setAutostart(false));
    EXPECT_FALSE(autostartEnabled());
    EXPECT_FALSE(setAutostart(false)) << "removing an absent entry succeeds";

    ASSERT_FALSE(setAutostart(true));
    EXPECT_TRUE(autostartEnabled());
    DWORD type = 0;
    auto v = readRunValue(&type);
    ASSERT_TRUE(v);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(*v, L"\"" + helperExe().wstring() + L"\" --background");
    EXPECT_EQ(*v, autostartCommand());

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
    // Pointing elsewhere still counts as on; a value that is no string counts as off.
    std::wstring other = L"\"C:\\Elsewhere\\VarnockConnectHelper.exe\" --background";
    RegSetValueExW(key, L"VarnockConnectHelper", 0, REG_SZ,
                   reinterpret_cast<const BYTE*>(other.c_str()),
                   static_cast<DWORD>((other.size() + 1) * sizeof(wchar_t)));
    EXPECT_TRUE(autostartEnabled());
    DWORD number = 1;
    RegSetValueExW(key, L"VarnockConnectHelper", 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&number), sizeof number);
    EXPECT_FALSE(autostartEnabled());
    RegCloseKey(key);

    ASSERT_FALSE(setAutostart(false));
    EXPECT_FALSE(readRunValue());
}

TEST(WindowsSpawn, DetachedStartRetriesWithoutBreakawayInsideAJob) {
    wchar_t sys[MAX_PATH];
    ASSERT_GT(GetSystemDirectoryW(sys, MAX_PATH), 0u);
    fs::path cmd = fs::path(sys) / L"cmd.exe";
    auto dir = fs::temp_directory_path() / ("vkch-spawn-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(dir);
    auto marker = [&](const char* n) { return dir / n; };

    unsigned long flags = 0;
    ASSERT_FALSE(startDetached(cmd, {L"/c", L"echo x> " + marker("free").wstring()}, &flags));
    EXPECT_EQ(flags, 0x01000208ul);
    EXPECT_TRUE(util::eventually([&] { return fs::exists(marker("free")); }, 60s));

    // A job without the right to break away refuses the first flags.
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    ASSERT_NE(job, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    ASSERT_TRUE(
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info));
    ASSERT_TRUE(AssignProcessToJobObject(job, GetCurrentProcess()));
    ASSERT_FALSE(startDetached(cmd, {L"/c", L"echo x> " + marker("jailed").wstring()}, &flags));
    EXPECT_EQ(flags, 0x00000208ul);
    EXPECT_TRUE(util::eventually([&] { return fs::exists(marker("jailed")); }, 60s));

    EXPECT_TRUE(startDetached(dir / L"missing.exe", {}, &flags));
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The four browsers' keys under HKEY_CURRENT_USER, spelled out as the browsers look them up.
const wchar_t* const browserKeys[] = {
    L"Software\\Google\\Chrome\\NativeMessagingHosts\\com.varnock.connect_helper",
    L"Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.varnock.connect_helper",
    L"Software\\Chromium\\NativeMessagingHosts\\com.varnock.connect_helper",
    L"Software\\BraveSoftware\\Brave-Browser\\NativeMessagingHosts\\com.varnock.connect_helper",
};

TEST(WindowsRegistration, KeysPointAtTheManifestBesideTheExecutable) {
    ASSERT_FALSE(registerNativeHost());
    for (const wchar_t* k : browserKeys) {
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, k, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
        wchar_t buf[4096];
        DWORD size = sizeof buf;
        DWORD type = 0;
        ASSERT_EQ(
            RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size),
            ERROR_SUCCESS);
        RegCloseKey(key);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(std::wstring(buf), manifestPath().wstring());
    }
    std::error_code ec;
    auto text = fs::file_size(manifestPath(), ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(text, nmManifest(hostExe()).size());

    unregisterNativeHost();
    for (const wchar_t* k : browserKeys) {
        HKEY key = nullptr;
        EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, k, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    }
    EXPECT_FALSE(fs::exists(manifestPath()));
}

// The page's offer to register rests on this: a browser key that leads to this program's
// manifest, however the path is spelled, and nothing else.
TEST(WindowsRegistration, RegisteredHereOnlyWhenAKeyLeadsToThisManifest) {
    unregisterNativeHost();
    EXPECT_FALSE(nativeHostRegisteredHere());
    ASSERT_FALSE(registerNativeHost());
    EXPECT_TRUE(nativeHostRegisteredHere());

    auto setKey = [](const wchar_t* k, const std::wstring& value) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, k, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                  nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    };
    // Another copy's registration (an installed one, say) is none for this one.
    for (const wchar_t* k : browserKeys) {
        setKey(k, L"C:\\Elsewhere\\com.varnock.connect_helper.json");
    }
    EXPECT_FALSE(nativeHostRegisteredHere());
    // One browser is enough, and the letter case of the path does not matter.
    std::wstring upper = manifestPath().wstring();
    for (auto& c : upper) {
        c = static_cast<wchar_t>(towupper(c));
    }
    setKey(browserKeys[3], upper);
    EXPECT_TRUE(nativeHostRegisteredHere());
    // A key that names the manifest after the file has gone leads nowhere.
    fs::remove(manifestPath());
    EXPECT_FALSE(nativeHostRegisteredHere());

    unregisterNativeHost();
    EXPECT_FALSE(nativeHostRegisteredHere());
}

// A rundll32.exe lying beside the helper (in Downloads, say) must never be the one that
// runs: the address opener names the system's own by its full path.
TEST(WindowsOpenURL, RundllComesFromTheSystemFolder) {
    wchar_t sys[MAX_PATH];
    UINT n = GetSystemDirectoryW(sys, MAX_PATH);
    ASSERT_GT(n, 0u);
    auto want = fs::path(std::wstring(sys, n)) / L"rundll32.exe";
    auto cmd = openCommand(L"http://127.0.0.1:1/open?c=x");
    EXPECT_EQ(cmd.program, want);
    EXPECT_TRUE(cmd.program.is_absolute());
    // The program's own name on its command line is the full path too (quoted when it has
    // spaces), then the handler and the address.
    auto& line = cmd.commandLine;
    EXPECT_TRUE(line.rfind(want.wstring(), 0) == 0 || line.rfind(L"\"" + want.wstring(), 0) == 0)
        << fs::path(line).string();
    const std::wstring tail = L" url.dll,FileProtocolHandler http://127.0.0.1:1/open?c=x";
    EXPECT_TRUE(line.ends_with(tail)) << fs::path(line).string();
}

}  // namespace
}  // namespace vkch::desktop
