#include "desktop/install.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/platform.hpp"

namespace vkch::desktop {
namespace {

TEST(NmManifest, ByteExact) {
    const std::string want =
        "{\n"
        "  \"allowed_origins\": [\n"
        "    \"chrome-extension://mhgkapbnlcefojdikpmanbhegcfoldji/\"\n"
        "  ],\n"
        "  \"description\": \"Varnock Connect Helper\",\n"
        "  \"name\": \"com.varnock.connect_helper\",\n"
        "  \"path\": \"/opt/varnock/vkchelper-host\",\n"
        "  \"type\": \"stdio\"\n"
        "}\n";
    EXPECT_EQ(nmManifest("/opt/varnock/vkchelper-host"), want);
}

TEST(NmManifest, PathIsAJsonString) {
    struct Case {
        const char* name;
        std::string path;
        std::string wantLine;
    } cases[] = {
        {"backslashes", R"(C:\Apps\X\vkchelper-host.exe)",
         R"(  "path": "C:\\Apps\\X\\vkchelper-host.exe",)"},
        {"quote and space", "/o p/\"q\"/vkchelper-host",
         R"(  "path": "/o p/\"q\"/vkchelper-host",)"},
        {"non-ASCII stays UTF-8", "/home/j\xc3\xb8rn/vkchelper-host",
         "  \"path\": \"/home/j\xc3\xb8rn/vkchelper-host\","},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The path as the system names it: UTF-8 here is not the narrow encoding on Windows.
        auto m = nmManifest(std::filesystem::path(std::u8string(c.path.begin(), c.path.end())));
        EXPECT_NE(m.find("\n" + c.wantLine + "\n"), std::string::npos) << m;
        auto j = nlohmann::json::parse(m);
        EXPECT_EQ(j["path"], c.path);
    }
}

// The helper that is started and the host the browsers start are the running file itself,
// whatever it is called: a file beside it under a fixed name may be anyone's.
TEST(InstallPaths, TheRunningFileIsBothHelperAndHost) {
    auto dir = installDir();
    EXPECT_EQ(dir, selfPath().parent_path());
    EXPECT_TRUE(selfPath().is_absolute());
    EXPECT_EQ(helperExe(), selfPath());
    EXPECT_EQ(hostExe(), selfPath());
    EXPECT_EQ(manifestPath(), dir / "com.varnock.connect_helper.json");
}

}  // namespace
}  // namespace vkch::desktop
