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
#include "util/testing.hpp"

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

// The program's file and the folders on the way to it must let no other account change them:
// the file not be written, replaced or taken over; its folder not take new files (a library
// planted beside the program is loaded as its own); folders further up not have their
// entries renamed or deleted. Only allowing entries that apply to the object itself count,
// and the user, the system, the administrators and the installer service may do anything.
TEST(TrustedFileAcl, WhatLetsAnotherAccountChangeTheWay) {
    using Place = FilesTestSeam::Place;
    const std::wstring me = currentUserSid();
    const std::wstring installer =
        L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    struct Case {
        const char* name;
        std::wstring sddl;
        Place place;
        bool open;
    };
    const Case cases[] = {
        {"the user's own, others may read",
         L"O:" + me + L"D:P(A;;FA;;;" + me + L")(A;;0x1200a9;;;BU)", Place::file, false},
        {"system, administrators and the installer own it all",
         L"O:SYD:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + installer + L")", Place::file, false},
        {"users may write the file", L"O:SYD:P(A;;FA;;;SY)(A;;0x2;;;BU)", Place::file, true},
        {"another account may delete the file",
         L"O:SYD:P(A;;FA;;;SY)(A;;0x10000;;;S-1-5-21-1-2-3-1001)", Place::file, true},
        {"users may add files beside the program", L"O:SYD:P(A;;FA;;;SY)(A;;0x100002;;;AU)",
         Place::folderOfFile, true},
        {"users may add folders further up, as on C:\\", L"O:SYD:P(A;;FA;;;SY)(A;;0x100004;;;AU)",
         Place::folderOnTheWay, false},
        {"users may delete entries further up", L"O:SYD:P(A;;FA;;;SY)(A;;0x40;;;AU)",
         Place::folderOnTheWay, true},
        {"an entry only for what is made inside", L"O:SYD:P(A;;FA;;;SY)(A;OICIIO;FA;;;BU)",
         Place::folderOfFile, false},
        {"owned by another account", L"O:S-1-5-21-1-2-3-1001D:P(A;;FA;;;SY)", Place::file, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(FilesTestSeam::grantsOthers(c.sddl, c.place), c.open);
    }
}

}  // namespace
}  // namespace vkch::util
