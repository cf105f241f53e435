#include "upstream_peers.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

namespace vkch::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool have(const std::string& program) {
    return run({"sh", "-c", "command -v " + program}).status == 0;
}

SystemUser::SystemUser() : name("vkch" + std::to_string(::getpid() % 100000)) {
    if (::geteuid() != 0 || !have("useradd")) {
        return;
    }
    run({"userdel", name});
    if (run({"useradd", "-M", "-s", "/usr/sbin/nologin", name}).status != 0) {
        return;
    }
    made = run({"chpasswd"}, name + ":" + password + "\n").status == 0;
}

SystemUser::~SystemUser() {
    if (made) {
        run({"userdel", name});
    }
}

namespace {

const char* programOf(UpstreamPeer::Kind kind) {
    switch (kind) {
        case UpstreamPeer::Kind::microsocks:
            return "microsocks";
        case UpstreamPeer::Kind::tinyproxy:
            return "tinyproxy";
        case UpstreamPeer::Kind::stunnel:
            return "stunnel";
        case UpstreamPeer::Kind::dante:
            return "danted";
    }
    return "";
}

}  // namespace

std::optional<std::string> UpstreamPeer::unavailable(Kind kind) {
    const std::string program = programOf(kind);
    if (!have(program)) {
        return program + " is not installed";
    }
    if (kind == Kind::dante && ::geteuid() != 0) {
        return "needs root to create a system user for dante's username method";
    }
    return std::nullopt;
}

UpstreamPeer::UpstreamPeer(Kind k, PeerOptions options)
    : kind(k), opts(std::move(options)), portNo(freePort()) {
    if (kind == Kind::dante) {
        account = std::make_unique<SystemUser>();
        if (!account->made) {
            return;
        }
    }
    const std::string port = std::to_string(portNo);
    switch (kind) {
        case Kind::microsocks:
            break;
        case Kind::tinyproxy:
            std::ofstream(dir.path() / "tinyproxy.conf")
                << "Port " << port << "\nListen 127.0.0.1\nTimeout " << opts.timeout
                << "\nMaxClients " << opts.maxClients << "\nAllow 127.0.0.1\nBasicAuth "
                << opts.user << " " << opts.pass
                << "\nLogLevel Critical\nUser nobody\nGroup nogroup\n";
            break;
        case Kind::stunnel:
            std::ofstream(dir.path() / "stunnel.conf")
                << "foreground = yes\npid =\n[front]\naccept = 127.0.0.1:" << port
                << "\nconnect = 127.0.0.1:" << opts.backend << "\ncert = " << opts.cert.string()
                << "\nkey = " << opts.key.string() << "\n";
            break;
        case Kind::dante:
            std::ofstream(dir.path() / "danted.conf")
                << "logoutput: stderr\n"
                   "internal: 127.0.0.1 port = "
                << port
                << "\n"
                   "external: 127.0.0.1\n"
                   "socksmethod: username\n"
                   "user.privileged: root\n"
                   "user.unprivileged: nobody\n"
                   "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                   "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect "
                   "udpassociate }\n"
                   "socks pass { from: 0.0.0.0/0 to: 127.0.0.0/8 command: udpreply }\n";
            break;
    }
    start();
}

UpstreamPeer::~UpstreamPeer() = default;

const std::string& UpstreamPeer::user() const { return account ? account->name : opts.user; }

const std::string& UpstreamPeer::pass() const { return account ? account->password : opts.pass; }

bool UpstreamPeer::start() {
    if (account && !account->made) {
        return false;
    }
    const std::string port = std::to_string(portNo);
    std::vector<std::string> argv;
    switch (kind) {
        case Kind::microsocks:
            argv = {"microsocks", "-i", "127.0.0.1", "-p", port, "-u", opts.user, "-P", opts.pass};
            break;
        case Kind::tinyproxy:
            argv = {"tinyproxy", "-d", "-c", (dir.path() / "tinyproxy.conf").string()};
            break;
        case Kind::stunnel:
            argv = {"stunnel", (dir.path() / "stunnel.conf").string()};
            break;
        case Kind::dante:
            argv = {"danted", "-f", (dir.path() / "danted.conf").string(), "-N", "1"};
            break;
    }
    proc = std::make_unique<Process>(argv);
    up = waitForPort(portNo, 20s);
    return up;
}

void UpstreamPeer::kill() {
    if (proc) {
        proc->signal(SIGKILL);
        proc->wait();
    }
    up = false;
}

std::string UpstreamPeer::log() const {
    if (account && !account->made) {
        return "no system user could be made for dante";
    }
    return proc ? proc->err() + proc->out() : std::string("not started");
}

TestPki::TestPki(fs::path d) : dir(std::move(d)) {
    ok =
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
           "-subj '/CN=Test CA'");
}

bool TestPki::leaf(const std::string& name, const std::string& san) {
    return sh("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
              ".csr -subj '/CN=" + name + "' && printf 'subjectAltName=" + san + "\\n' > " + name +
              ".ext && openssl x509 -req -in " + name +
              ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
              ".pem -extfile " + name + ".ext");
}

bool TestPki::selfSigned(const std::string& name, const std::string& san) {
    return sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
              ".pem -days 2 -subj '/CN=" + name + "' -addext 'subjectAltName=" + san + "'");
}

bool TestPki::sh(const std::string& cmd) {
    auto r = run({"sh", "-c", "cd '" + dir.string() + "' && " + cmd});
    if (r.status != 0) {
        err += cmd + ": " + r.err;
    }
    return r.status == 0;
}

}  // namespace vkch::testing
