#include "control/control.hpp"

// Placeholder until the control API lands.
namespace vkch::control {

struct Control::Impl {};

Control::Control(const lifecycle::State& state, localproxy::Proxy& proxy, asio::io_context& ctx,
                 tcp::acceptor listener)
    : quit(ctx.get_executor()), st(state), px(proxy), ioc(ctx), ln(std::move(listener)),
      start(std::chrono::steady_clock::now()) {}

Control::~Control() = default;

asio::awaitable<void> Control::Serve() { co_return; }

void Control::Close() {}

std::string Control::UIURL() const { return lifecycle::uiURL(st); }

nlohmann::json Control::status() const { return nlohmann::json::object(); }

}  // namespace vkch::control
