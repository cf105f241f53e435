/*
 * Starts a helper process for a test and talks to it over plain HTTP. SetUp launches it in a
 * directory of its own, polls the state file until the control port accepts connections, then
 * keeps the ports, token and key found there. The api calls depend on those values, so they work
 * only after SetUp has succeeded. TearDown asks a helper that still runs to quit, using the same
 * environment.
 */
#include "helper_fixture.hpp"

#include <fstream>

namespace vkch::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The search starts at the first line break, so the status line is never matched. Names compare
// without regard to case, the first match wins, and leading spaces are dropped from the value.
std::optional<std::string> HttpReply::header(const std::string& name) const {
    auto lower = [](std::string s) {
        for (auto& c : s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    };
    std::string want = lower(name) + ":";
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        auto end = head.find("\r\n", pos + 2);
        auto line =
            head.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
        if (lower(line.substr(0, want.size())) == want) {
            auto v = line.substr(want.size());
            v.erase(0, v.find_first_not_of(' '));
            return v;
        }
        pos = end;
    }
    return std::nullopt;
}

// Status keeps its initial value when the connection or the send fails, or when no blank line ends
// the headers; in the last case head holds whatever arrived.
HttpReply httpCall(std::uint16_t port, const std::string& method, const std::string& target,
                   std::map<std::string, std::string> headers, const std::string& body) {
    if (!headers.count("Host")) {
        headers["Host"] = "127.0.0.1:" + std::to_string(port);
    }
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : headers) {
        // An empty value leaves the header out, so a caller can pass an empty Host to send a
        // request without one.
        if (!v.empty()) {
            req += k + ": " + v + "\r\n";
        }
    }
    if (!body.empty() || method == "POST") {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    // The reply's own length is never parsed; closing the connection marks where the body ends.
    req += "Connection: close\r\n\r\n" + body;
    TcpClient c(port);
    HttpReply r;
    if (!c.connected() || !c.send(req)) {
        return r;
    }
    auto all = c.recvAll(30s);
    auto split = all.find("\r\n\r\n");
    if (split == std::string::npos) {
        r.head = all;
        return r;
    }
    r.head = all.substr(0, split);
    r.body = all.substr(split + 4);
    // In "HTTP/1.1 200 OK" the code is the three characters from index 9, giving 200.
    if (r.head.size() > 12 && r.head.starts_with("HTTP/1.")) {
        r.status = std::stoi(r.head.substr(9, 3));
    }
    return r;
}

void HelperFixture::SetUp() {
    auto home = cfg.path() / "home";
    fs::create_directories(home);
    // HOME and XDG_CONFIG_HOME keep start-on-login entries inside the test's directory; a
    // session bus that does not exist keeps a desktop's status-item host out of the tests.
    env = {{"VKCH_CONFIG_DIR", cfg.str()},
           {"HOME", home.string()},
           {"XDG_CONFIG_HOME", (home / ".config").string()},
           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
           {"VKCH_ALLOW_LOCAL_UPSTREAM", "1"}};
    helper = std::make_unique<Process>(
        std::vector<std::string>{helperExe().string(), "--background"}, env);
    // Until the file exists and parses, state() gives null and the poll goes on.
    ASSERT_TRUE(eventually(
        [&] {
            auto s = state();
            return s.is_object() && s.value("controlPort", 0) != 0 &&
                   waitForPort(static_cast<std::uint16_t>(s.value("controlPort", 0)), 100ms);
        },
        30s))
        << helper->err();
    auto s = state();
    ctlPort = static_cast<std::uint16_t>(s["controlPort"].get<int>());
    proxyPort = static_cast<std::uint16_t>(s["proxyPort"].get<int>());
    token = s["token"].get<std::string>();
    uiKey = s["uiKey"].get<std::string>();
}

void HelperFixture::TearDown() {
    if (helper && helper->running()) {
        run({helperExe().string(), "--quit"}, "", env, 30s);
        helper->wait(20s);
    }
}

// Null stands for both a missing file and text that is not valid JSON.
nlohmann::json HelperFixture::state() const {
    std::ifstream in(cfg.path() / "state.json");
    if (!in) {
        return nullptr;
    }
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto j = nlohmann::json::parse(text, nullptr, false);
    return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

std::string HelperFixture::log() const {
    std::ifstream in(cfg.path() / "helper.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

HttpReply HelperFixture::api(const std::string& method, const std::string& path,
                             const std::string& body, const std::string& contentType) {
    return httpCall(ctlPort, method, path, {{"X-VK-Token", token}, {"Content-Type", contentType}},
                    body);
}

}  // namespace vkch::testing
