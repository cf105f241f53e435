// Native messaging: frames read from a browser's pipe in pieces, the command in each
// message handled against a pretend helper, and the reply framed back. The stream reader
// and the codec must agree, nothing beyond one frame may be read, and every reply must
// frame into something the browser can read.

#include "fuzz_support.hpp"
#include "nativehost/framing.hpp"
#include "nativehost/nativehost.hpp"
#include "util/version.hpp"

namespace vkch::fuzz {
namespace {

using nlohmann::json;
namespace nh = nativehost;

state::State helperState() {
    state::State st;
    st.Version = std::string(vkch::version);
    st.ControlPort = 4711;
    st.ProxyPort = 17890;
    st.Token = std::string(64, 'a');
    st.UIKey = std::string(32, 'b');
    return st;
}

// Services of a helper that runs (or does not, and fails to start), answering each call
// with what it was sent, as the control API echoes settings back.
nh::HostServices services(bool running) {
    nh::HostServices sv;
    sv.start.alive = [running]() -> std::optional<state::State> {
        if (running) {
            return helperState();
        }
        return std::nullopt;
    };
    sv.start.spawn = [](desktop::EarlyEnd&) { return std::error_code{}; };
    sv.openURL = [](const std::string& url) { check(url.starts_with("http://"), "UI address"); };
    sv.call = [](const state::State&, const std::string& method, const std::string& path,
                 const std::optional<json>& body) -> std::optional<json> {
        check(path.starts_with("/api/"), "API path");
        check(method == "GET" || body.has_value(), "a POST without a body");
        return json{
            {"ok", true}, {"method", method}, {"path", path}, {"echo", body.value_or(json())}};
    };
    sv.start.sleep = [](std::chrono::milliseconds) {};
    sv.start.pollEvery = std::chrono::milliseconds(1);
    sv.start.startWait = std::chrono::milliseconds(0);
    return sv;
}

}  // namespace
}  // namespace vkch::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vkch::fuzz;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t every = size % 3 == 0 ? SIZE_MAX : 1 + size % 29;
    const bool running = size % 7 != 0;

    std::size_t at = 0;
    nh::ByteReader reader = [&](char* buf, std::size_t n) -> std::ptrdiff_t {
        auto k = std::min({n, every, in.size() - at});
        std::memcpy(buf, in.data() + at, k);
        at += k;
        return static_cast<std::ptrdiff_t>(k);
    };
    // Messages one after another, as long as they come whole.
    for (int i = 0; i < 4 && at < in.size(); ++i) {
        const std::size_t start = at;
        json msg;
        auto err = nh::readNativeMsg(reader, msg);
        auto p = nh::parseFrame(in.substr(start));
        if (err != nh::FrameError::none) {
            check(p.status != nh::ParseStatus::done, "codec took a frame the reader refused");
            check(p.status == nh::ParseStatus::needMore || p.error == err,
                  "codec and reader disagree on why");
            break;
        }
        check(p.status == nh::ParseStatus::done && p.size == at - start,
              "reader read other than one frame");
        check(msg.is_object() && msg == p.msg, "reader and codec messages differ");

        auto reply = nh::handleNative(msg, services(running));
        check(reply.is_object() && reply.contains("ok"), "reply shape");
        auto frame = nh::encodeFrame(reply);
        if (frame.size() - 4 <= nh::maxIncoming) {
            auto back = nh::parseFrame(frame);
            check(back.status == nh::ParseStatus::done && back.size == frame.size(),
                  "a reply does not frame back");
        }
    }
    return 0;
}
