#pragma once

// Real upstream proxies for black-box and component tests: microsocks and dante (SOCKS5),
// tinyproxy and squid (HTTP CONNECT with Basic auth), stunnel (a TLS front), nghttpx and
// haproxy (TLS fronts that speak HTTP/2 as well), each on a loopback port of its own, and the
// test certificates a TLS front needs. POSIX only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testsupport.hpp"

namespace vkch::testing {

/// Whether program is on the PATH.
bool have(const std::string& program);

/// A system account made for the scope, for peers (dante) that check logins against the
/// system's users. made is false when that is not possible here (not root, no useradd).
class SystemUser {
public:
    SystemUser();
    ~SystemUser();
    SystemUser(const SystemUser&) = delete;
    SystemUser& operator=(const SystemUser&) = delete;

    std::string name;
    std::string password = "Pw-4-dante";
    bool made = false;
};

/// What a peer is started with; each kind reads what concerns it.
struct PeerOptions {
    /// The login microsocks, tinyproxy and squid demand (dante checks a system user of its
    /// own). squid also answers 403 for any destination at port 9.
    std::string user = "bob";
    std::string pass = "pa55word";
    /// tinyproxy: seconds an idle connection is kept, and connections served at once.
    int timeout = 60;
    int maxClients = 50;
    /// stunnel, nghttpx, haproxy: the port of the HTTP proxy they pass the decrypted
    /// requests to, and their certificate and key.
    std::uint16_t backend = 0;
    std::filesystem::path cert{};
    std::filesystem::path key{};
    /// nghttpx: more command-line options.
    std::vector<std::string> args{};
};

/// A real upstream proxy on 127.0.0.1 for the scope, killed at its end: microsocks,
/// tinyproxy and squid with the options' login, stunnel in front of the options' backend,
/// nghttpx and haproxy in front of it speaking HTTP/2 or HTTP/1.1 as the client chooses
/// (ALPN), or dante, which checks logins against a system user made for it and allows
/// CONNECT and UDP ASSOCIATE on loopback.
class UpstreamPeer {
public:
    enum class Kind { microsocks, tinyproxy, stunnel, dante, squid, nghttpx, haproxy };

    /// Why kind cannot run here (not installed; dante: not root), or nothing.
    static std::optional<std::string> unavailable(Kind kind);

    explicit UpstreamPeer(Kind kind, PeerOptions options = {});
    ~UpstreamPeer();
    UpstreamPeer(const UpstreamPeer&) = delete;
    UpstreamPeer& operator=(const UpstreamPeer&) = delete;

    /// True once it accepts connections.
    bool ready() const { return up; }
    std::uint16_t port() const { return portNo; }
    /// The login it demands.
    const std::string& user() const;
    const std::string& pass() const;
    /// Ends it at once (SIGKILL) and waits for the end.
    void kill();
    /// Sends it and the processes it started (nghttpx's worker) a signal: SIGSTOP freezes
    /// it, SIGQUIT is nghttpx's graceful stop, SIGUSR1 haproxy's.
    void signal(int sig);
    /// The process ID, for tools that look at its sockets.
    int pid() const;
    /// Starts it again on the same port; true once it accepts.
    bool start();
    /// What it printed so far, for failure messages.
    std::string log() const;

private:
    Kind kind;
    PeerOptions opts;
    std::uint16_t portNo = 0;
    TempDir dir;
    std::unique_ptr<SystemUser> account;
    std::unique_ptr<Process> proc;
    bool up = false;
};

/// A test certificate authority made with the openssl command line in dir (ca.pem,
/// ca.key), and certificates for TLS fronts.
class TestPki {
public:
    explicit TestPki(std::filesystem::path dir);
    /// name.pem and name.key, signed by the authority, for the subject alternative names
    /// san ("DNS:localhost,IP:127.0.0.1"); false when openssl failed.
    bool leaf(const std::string& name, const std::string& san);
    /// name.pem and name.key, self-signed, for san.
    bool selfSigned(const std::string& name, const std::string& san);

    std::filesystem::path ca() const { return dir / "ca.pem"; }
    std::filesystem::path cert(const std::string& name) const { return dir / (name + ".pem"); }
    std::filesystem::path key(const std::string& name) const { return dir / (name + ".key"); }

    /// The authority was made.
    bool ok = false;
    /// What openssl said when it failed.
    std::string err;

private:
    bool sh(const std::string& cmd);
    std::filesystem::path dir;
};

}  // namespace vkch::testing
