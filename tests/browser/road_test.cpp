// The whole road in a real browser. Headless Chromium runs a small extension written for this
// test (extension/), which does what the real one does: it asks the native host, through a
// manifest registered in the test profile, to set an upstream; it points the browser's proxy
// at the helper the reply names; it answers the helper's 407 with the login the reply hands
// out; and it loads an HTTP and an HTTPS page of a site on this machine. Everything goes
// through the real helper, which the native host starts, and a real upstream proxy with a
// login. The extension reports each step on the browser's log ("VKTEST <json>").
//
// The helper answers only its own extension's ID, and this test does not hold that
// extension's key. So the profile registers a small wrapper as the native host: it starts
// the real host with the allowed origin in place of the test extension's, which is the one
// thing on the road that is not as a user has it.
//
// The HTTPS site's certificate: Chromium accepts that one key
// (--ignore-certificate-errors-spki-list) rather than every certificate. Trusting a test CA
// in the profile would take NSS's certutil to write the profile's certificate store, which
// these machines do not have; what this test needs is TLS end to end through the tunnel,
// which that keeps.

#include <gtest/gtest.h>

#include <fstream>

#include "chromium.hpp"
#include "helper_process.hpp"
#include "state/control_api.hpp"
#include "upstream_peers.hpp"

namespace vkch::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The ID Chromium derives from the "key" in extension/manifest.json: the first 16 bytes of
// the SHA-256 of that public key, each hex digit written as a letter from a to p.
constexpr const char* testExtensionID = "pbfpjdgbojcikaknhefiddmbakmnncfm";
constexpr const char* allowedOrigin = "chrome-extension://mhgkapbnlcefojdikpmanbhegcfoldji/";

void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// The steps the extension reported so far, in order.
std::vector<json> reports(const std::string& log) {
    std::vector<json> out;
    const std::string mark = "\"VKTEST ";
    for (const auto& l : lines(log)) {
        auto at = l.find(mark);
        auto end = l.rfind("\", source: ");
        if (at == std::string::npos || end == std::string::npos || end < at) {
            continue;
        }
        auto j = json::parse(l.substr(at + mark.size(), end - at - mark.size()), nullptr, false);
        if (j.is_object()) {
            out.push_back(std::move(j));
        }
    }
    return out;
}

std::vector<json> stepsNamed(const std::vector<json>& all, const std::string& step) {
    std::vector<json> out;
    for (const auto& r : all) {
        if (r.value("step", "") == step) {
            out.push_back(r);
        }
    }
    return out;
}

// The SHA-256 of a certificate's public key, base64: how Chromium names a key to accept.
std::string spkiHash(const fs::path& cert) {
    auto r = run({"sh", "-c",
                  "openssl x509 -in \"$1\" -pubkey -noout | openssl pkey -pubin -outform der | "
                  "openssl dgst -sha256 -binary | base64",
                  "sh", cert.string()});
    auto out = r.out;
    while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) {
        out.pop_back();
    }
    return r.status == 0 ? out : "";
}

struct Road {
    const char* name;
    UpstreamPeer::Kind kind;
    const char* type;
};

void PrintTo(const Road& r, std::ostream* os) { *os << r.name; }

class BrowserRoad : public ::testing::TestWithParam<Road> {};

TEST_P(BrowserRoad, TheExtensionLoadsHttpAndHttpsPagesThroughTheHelper) {
    const auto& road = GetParam();
    if (!fs::exists(chromiumPath)) {
        GTEST_SKIP() << chromiumPath << " is not installed";
    }
    for (auto kind : {road.kind, UpstreamPeer::Kind::stunnel}) {
        if (auto why = UpstreamPeer::unavailable(kind)) {
            GTEST_SKIP() << *why;
        }
    }

    // The site: an origin that answers with what it received, plain and behind TLS.
    Process origin({"python3", (testsDir() / "localproxy" / "origin.py").string()});
    std::string originPort;
    ASSERT_TRUE(eventually(
        [&] {
            auto l = lines(origin.out());
            originPort = l.empty() ? "" : l.front();
            return !originPort.empty();
        },
        20s))
        << origin.err();
    TempDir pkiDir;
    TestPki pki(pkiDir.path());
    ASSERT_TRUE(pki.ok && pki.leaf("site", "IP:127.0.0.1")) << pki.err;
    PeerOptions front;
    front.backend = static_cast<std::uint16_t>(std::stoi(originPort));
    front.cert = pki.cert("site");
    front.key = pki.key("site");
    UpstreamPeer tls(UpstreamPeer::Kind::stunnel, front);
    ASSERT_TRUE(tls.ready()) << tls.log();
    const auto siteKey = spkiHash(pki.cert("site"));
    ASSERT_FALSE(siteKey.empty());

    UpstreamPeer upstream(road.kind);
    ASSERT_TRUE(upstream.ready()) << upstream.log();

    HelperUser user;
    // The profile is where Chromium looks for this user's native-messaging manifests.
    const auto profile = user.xdgConfig() / "chromium";
    const auto wrapper = user.home.path() / "native-host";
    writeFile(wrapper,
              "#!/bin/sh\n# The helper answers only its own extension (see the test).\n"
              "exec '" +
                  (helperExe().parent_path() / "vkchelper-host").string() + "' " + allowedOrigin +
                  "\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    writeFile(
        profile / "NativeMessagingHosts" / "com.varnock.connect_helper.json",
        json({{"name", "com.varnock.connect_helper"},
              {"description", "road test"},
              {"path", wrapper.string()},
              {"type", "stdio"},
              {"allowed_origins", {std::string("chrome-extension://") + testExtensionID + "/"}}})
            .dump());

    TempDir ext;
    for (const char* f : {"manifest.json", "road.js"}) {
        fs::copy_file(testsDir() / "browser" / "extension" / f, ext.path() / f);
    }
    const auto httpPage = "http://127.0.0.1:" + originPort + "/vk-road-http";
    const auto httpsPage = "https://127.0.0.1:" + std::to_string(tls.port()) + "/vk-road-https";
    const json config = {{"upstream",
                          {{"type", road.type},
                           {"host", "127.0.0.1"},
                           {"port", upstream.port()},
                           {"username", upstream.user()},
                           {"password", upstream.pass()}}},
                         {"pages", {httpPage, httpsPage}}};
    writeFile(ext.path() / "config.js", "const CONFIG = " + config.dump() + ";\n");

    auto argv = chromiumHeadless(profile);
    argv.insert(argv.end(), {"--enable-logging=stderr", "--v=0", "--load-extension=" + ext.str(),
                             "--disable-extensions-except=" + ext.str(),
                             "--ignore-certificate-errors-spki-list=" + siteKey, "about:blank"});
    Process browser(argv, user.env);
    std::vector<json> seen;
    bool finished = eventually(
        [&] {
            seen = reports(browser.err());
            return !stepsNamed(seen, "done").empty() || !stepsNamed(seen, "error").empty();
        },
        150s);
    std::string story;
    for (const auto& r : seen) {
        story += r.dump() + "\n";
    }
    ASSERT_TRUE(finished) << "the extension did not finish; it reported:\n" << story;
    EXPECT_TRUE(stepsNamed(seen, "error").empty()) << story;

    // The native host started the helper and handed back how to reach it.
    auto state = user.state();
    ASSERT_TRUE(state) << "no helper runs";
    auto native = stepsNamed(seen, "native");
    ASSERT_EQ(native.size(), 1u) << story;
    EXPECT_EQ(native[0]["ok"], true) << story;
    EXPECT_EQ(native[0]["proxyHost"], "127.0.0.1");
    EXPECT_EQ(native[0]["proxyPort"], (*state)["proxyPort"]);
    EXPECT_EQ(native[0]["proxyScheme"], "http");
    EXPECT_EQ(native[0]["hasLogin"], true);

    // The helper asked for its login and the extension answered.
    auto auth = stepsNamed(seen, "auth");
    ASSERT_FALSE(auth.empty()) << story;
    EXPECT_EQ(auth[0]["isProxy"], true);

    // Both pages came from the site, with nothing of the local login on them.
    auto pages = stepsNamed(seen, "page");
    ASSERT_EQ(pages.size(), 2u) << story;
    const std::pair<std::string, std::string> want[] = {
        {httpPage, "GET /vk-road-http HTTP/1.1"},
        {httpsPage, "GET /vk-road-https HTTP/1.1"},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(want[i].first);
        EXPECT_EQ(pages[i]["url"], want[i].first);
        EXPECT_EQ(pages[i].value("line", ""), want[i].second) << story;
        for (const auto& h : pages[i].value("headers", json::array())) {
            auto name = h.get<std::string>();
            EXPECT_NE(name.rfind("Proxy-", 0), 0u) << name;
        }
    }

    // And they went through the helper and its upstream, after one refusal without a login.
    auto status = httpCall(static_cast<std::uint16_t>((*state)["controlPort"].get<int>()), "GET",
                           state::route::status,
                           {{state::header::token, (*state)["token"].get<std::string>()}});
    ASSERT_EQ(status.status, 200) << status.body;
    auto s = status.json();
    EXPECT_EQ(s["upstream"]["type"], road.type);
    EXPECT_GE(s["stats"]["total"].get<std::int64_t>(), 2);
    EXPECT_GT(s["stats"]["lastOk"].get<std::int64_t>(), 0);
    EXPECT_GT(s["stats"]["bytesDown"].get<std::int64_t>(), 0);
    EXPECT_GE(s["stats"]["authDenied"].get<std::int64_t>(), 1);
}

INSTANTIATE_TEST_SUITE_P(Upstreams, BrowserRoad,
                         ::testing::Values(Road{"socks5", UpstreamPeer::Kind::microsocks, "socks5"},
                                           Road{"http", UpstreamPeer::Kind::tinyproxy, "http"}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vkch::testing
