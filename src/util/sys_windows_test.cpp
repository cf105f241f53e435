// These headers must come in this order.
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "util/files.hpp"
#include "util/sys.hpp"

namespace vkch::util {
namespace {
namespace fs = std::filesystem;

std::wstring currentUserSid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
    std::wstring out = text != nullptr ? text : L"";
    LocalFree(text);
    return out;
}

// The SIDs of the allowing entries of a path's DACL, and whether it inherits from above.
struct Acl {
    bool present = false;
    bool isProtected = false;
    std::vector<std::wstring> allowed;
};

Acl aclOf(const fs::path& p) {
    Acl out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
        return out;
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(sd, &control, &revision);
    out.isProtected = (control & SE_DACL_PROTECTED) != 0;
    out.present = dacl != nullptr;
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
        ACE_HEADER* ace = nullptr;
        if (GetAce(dacl, i, reinterpret_cast<void**>(&ace)) &&
            ace->AceType == ACCESS_ALLOWED_ACE_TYPE) {
            auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace);
            LPWSTR text = nullptr;
            ConvertSidToStringSidW(&allowed->SidStart, &text);
            out.allowed.emplace_back(text != nullptr ? text : L"");
            LocalFree(text);
        }
    }
    LocalFree(sd);
    return out;
}

// Whether this system keeps an ACL given at creation (Wine, for one, reports its own
// default instead): a file made here with a protected ACL for this user alone.
bool keepsAcls(const fs::path& dir, const std::wstring& me) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::wstring sddl = L"D:P(A;;FA;;;" + me + L")";
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                              nullptr)) {
        return false;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    auto probe = dir / "acl-probe";
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
    LocalFree(sd);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(h);
    auto acl = aclOf(probe);
    fs::remove(probe);
    return acl.isProtected && acl.allowed == std::vector<std::wstring>{me};
}

// Under a VKCH_CONFIG_DIR outside the profile, folders and files must not inherit what the
// place above them lets others do: they carry an ACL for this user alone.
TEST(WindowsFiles, PrivateFoldersAndFilesLetOnlyThisUserIn) {
    auto root = fs::temp_directory_path() / ("vkch-acl-" + std::to_string(processId()));
    fs::remove_all(root);
    auto dir = root / "Varnock" / "ConnectHelper";
    ASSERT_FALSE(makePrivateDirs(dir));
    ASSERT_FALSE(writePrivateFile(dir / "state.json", "{}"));
    auto* log = openAppendPrivate(dir / "helper.log");
    ASSERT_NE(log, nullptr);
    std::fclose(log);
    const auto me = currentUserSid();
    ASSERT_FALSE(me.empty());
    if (!keepsAcls(root, me)) {
        fs::remove_all(root);
        GTEST_SKIP() << "this system does not keep the ACLs files are made with";
    }
    for (const auto& p : {dir, dir / "state.json", dir / "helper.log"}) {
        SCOPED_TRACE(p.string());
        auto acl = aclOf(p);
        EXPECT_TRUE(acl.isProtected);
        EXPECT_EQ(acl.allowed, std::vector<std::wstring>{me});
    }
    fs::remove_all(root);
}

}  // namespace
}  // namespace vkch::util
