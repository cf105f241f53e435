#include "lifecycle/helper.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control/control.hpp"
#include "desktop/platform.hpp"
#include "lifecycle/ui.hpp"
#include "localproxy/proxy.hpp"
#include "state/state.hpp"
#include "trust/secret.hpp"
#include "upstream/dial.hpp"
#include "util/log.hpp"
#include "util/sys.hpp"
#include "util/task.hpp"
#include "util/version.hpp"

namespace vkch::lifecycle {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint16_t fixedProxyPort = 17890;
constexpr auto raceWait = std::chrono::milliseconds(700);
constexpr auto pageDelay = std::chrono::milliseconds(300);
// Before a native host that started this helper first asks (150 ms), after the first answers.
constexpr auto cryptoWarmDelay = std::chrono::milliseconds(50);
constexpr std::string_view proxyUser = "vkconnect";

std::string pathText(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

// A start that fails says why where the person who started it looks: in the log, on
// standard error (a terminal, or the native host or install that started it and reads it)
// and, when a person started it on a desktop without a terminal, in a message box. The
// text names the file or folder and the reason.
[[noreturn]] void tellAndExit(const std::string& why, bool byPerson) {
    util::attachParentConsole();
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    if (byPerson) {
        tellStartFailure(why);
    }
    std::exit(1);
}

[[noreturn]] void fatal(const std::string& why, bool byPerson) {
    util::logLifecycle(why);
    tellAndExit(why, byPerson);
}

// The log lives in the config directory, so a directory that cannot be used is said only
// where the person looks.
void requirePrivateConfigDir(bool byPerson) {
    if (auto ec = state::prepareConfigDir()) {
        auto dir = state::configDir();
        tellAndExit("cannot use config directory " +
                        (dir.empty() ? std::string("(none: no home directory)") : pathText(dir)) +
                        ": " + ec.message(),
                    byPerson);
    }
}

// Everything the helper owns for its whole run. It is deliberately never destroyed: open
// tunnels end with the process, and tearing down sockets after their io_context is gone
// would be worse than letting the process exit take them.
struct Running {
    bool byPerson = false;  ///< started by a person (no --background): failures shown to them
    asio::io_context ioc{1};
    std::unique_ptr<localproxy::Proxy> px;
    state::State st;
    std::unique_ptr<control::Control> ctl;
    std::unique_ptr<util::OneShot> osSignal;
    std::unique_ptr<asio::signal_set> signals;
    std::thread net;
};

// Listens on the fixed proxy port, or on any when that is taken. False (after opening the
// winner's page when asked) when another helper turns out to have started meanwhile.
bool listenProxy(Running& run, bool openPage) {
    boost::system::error_code ec;
    run.px = localproxy::Proxy::ListenProxy(run.ioc, fixedProxyPort,
                                            std::make_shared<upstream::Dialer>(), ec);
    if (!run.px) {
        fatal("cannot listen on 127.0.0.1 (port " + std::to_string(fixedProxyPort) +
                  " or any other): " + ec.message(),
              run.byPerson);
    }
    if (run.px->Port() == fixedProxyPort) {
        return true;
    }
    // Another helper may be starting at the same moment and own the fixed port.
    std::this_thread::sleep_for(raceWait);
    auto live = state::aliveState();
    if (!live) {
        // The extension learns the port from the helper; a person reading about 17890
        // learns it here.
        util::logLine(std::to_string(fixedProxyPort) + " is in use, using " +
                      std::to_string(run.px->Port()));
        return true;
    }
    // No thread runs the io_context yet: stopping it lets Close act at once.
    run.ioc.stop();
    run.px->Close();
    if (openPage) {
        desktop::openURL(state::pageOpenURL(*live));
    }
    return false;
}

tcp::acceptor listenControl(Running& run) {
    boost::system::error_code ec;
    tcp::acceptor ln(run.ioc);
    tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
    ln.open(ep.protocol(), ec);
    if (!ec) {
        ln.bind(ep, ec);
    }
    if (!ec) {
        ln.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        fatal("cannot listen (control) on 127.0.0.1: " + ec.message(), run.byPerson);
    }
    return ln;
}

// Writes state.json, through which the other processes find this helper.
void publishState(Running& run, const tcp::acceptor& ctlLn) {
    boost::system::error_code ec;
    state::State& st = run.st;
    st.Version = std::string(version);
    st.PID = util::processId();
    st.ProxyPort = run.px->Port();
    st.ControlPort = ctlLn.local_endpoint(ec).port();
    st.Token = trust::randHex(32);
    st.UIKey = trust::randHex(16);
    st.StartedAt = util::unixMillis();
    if (auto werr = state::writeState(st)) {
        fatal("cannot write state " + pathText(state::statePath()) + ": " + werr.message(),
              run.byPerson);
    }
}

// The accept loops, the OS signals and, when asked, the status page shortly after start.
void startServing(Running& run, bool openPage) {
    auto& ioc = run.ioc;
    util::spawn(ioc.get_executor(), run.ctl->Serve(),
                "control: accept loop ended by an internal error");
    util::spawn(ioc.get_executor(), run.px->Serve(),
                "proxy: accept loop ended by an internal error");
    util::logLifecycle(std::string(displayName) + " v" + std::string(version) +
                       " started (local proxy on 127.0.0.1:" + std::to_string(run.px->Port()) +
                       ")");

    run.osSignal = std::make_unique<util::OneShot>(ioc.get_executor());
    run.signals = std::make_unique<asio::signal_set>(ioc, SIGINT, SIGTERM);
#ifdef SIGHUP
    // The terminal of a foreground start closing is a stop like any other.
    run.signals->add(SIGHUP);
#endif
    run.signals->async_wait([os = run.osSignal.get()](const boost::system::error_code& e, int) {
        if (!e) {
            os->raise();
        }
    });

    // The crypto library sets itself up on its first use, a millisecond or two of CPU. Done
    // while nothing waits, it is not added to the first ping's answer, which a native host
    // waits for at browser start; done at once, it would slow the first answers instead.
    auto warm = std::make_shared<asio::steady_timer>(ioc, cryptoWarmDelay);
    warm->async_wait([warm](const boost::system::error_code& e) {
        if (!e) {
            (void)trust::hmacSha256Hex(std::string_view(), std::string_view());
        }
    });

    if (openPage) {
        auto timer = std::make_shared<asio::steady_timer>(ioc, pageDelay);
        timer->async_wait(
            [timer, url = run.ctl->pageOpenURL()](const boost::system::error_code& e) {
                if (!e) {
                    desktop::openURL(url);
                }
            });
    }
}

void startNetworkThread(Running& run) {
    run.net = std::thread([&ioc = run.ioc] {
        auto guard = asio::make_work_guard(ioc);
        for (;;) {
            try {
                ioc.run();
                return;
            } catch (...) {
                util::logLine("helper: recovered from internal error");
            }
        }
    });
    run.net.detach();
}

// Stops serving and removes state.json when it is still this process's.
void shutdown(Running& run) {
    run.px->Close();
    run.ctl->Close();
    std::string err;
    if (auto cur = state::readState(err); cur && cur->PID == util::processId()) {
        std::error_code ignored;
        std::filesystem::remove(state::statePath(), ignored);
    }
    util::logLifecycle("stopped");
}

}  // namespace

int runHelper(bool openPage) {
    if (auto live = state::aliveState()) {
        if (openPage) {
            desktop::openURL(state::pageOpenURL(*live));
        }
        return 0;
    }
    // Started with no arguments (or --open): by a person, not by the browser or at log-in.
    const bool byPerson = openPage;
    requirePrivateConfigDir(byPerson);
    // From here until it ends this process is seen as a helper, also before it answers.
    desktop::markHelperProcess();
    state::setupLog();
    // Before the proxy starts, which sizes what it lets connections hold by the limit.
    util::raiseOpenFileLimit();

    static Running* run = new Running();
    run->byPerson = byPerson;
    if (!listenProxy(*run, openPage)) {
        return 0;
    }
    std::error_code kerr;
    auto key = state::loadOrCreateLocalKey(kerr);
    if (!key) {
        fatal("cannot create local access key " + pathText(state::localKeyPath()) + ": " +
                  kerr.message(),
              byPerson);
    }
    run->px->SetLocalKey(std::string(proxyUser), *key);

    auto ctlLn = listenControl(*run);
    publishState(*run, ctlLn);
    run->ctl = std::make_unique<control::Control>(run->st, *run->px, run->ioc, std::move(ctlLn));
    // A person started this one: the browsers may not know where it is.
    run->ctl->offerRegistration = openPage;
    startServing(*run, openPage);
    startNetworkThread(*run);

    runUI(*run->ctl, run->ioc.get_executor(), *run->osSignal, [] { shutdown(*run); });
    return 0;
}

}  // namespace vkch::lifecycle
