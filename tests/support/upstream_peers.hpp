#pragma once

// Real upstream proxies for black-box and component tests: microsocks and dante (SOCKS5),
// tinyproxy (HTTP CONNECT with Basic auth) and stunnel (a TLS front), each on a loopback
// port of its own, and the test certificates a TLS front needs. POSIX only.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
    /// The login microsocks and tinyproxy demand (dante checks a system user of its own).
    std::string user = "bob";
    std::string pass = "pa55word";
    /// tinyproxy: seconds an idle connection is kept, and connections served at once.
    int timeout = 60;
    int maxClients = 50;
    /// stunnel: the port it passes the decrypted bytes to, and its certificate and key.
    std::uint16_t backend = 0;
    std::filesystem::path cert{};
    std::filesystem::path key{};
};

/// A real upstream proxy on 127.0.0.1 for the scope, killed at its end: microsocks and
/// tinyproxy with the options' login, stunnel in front of the options' backend, or dante,
/// which checks logins against a system user made for it and allows CONNECT and UDP
/// ASSOCIATE on loopback.
class UpstreamPeer {
public:
    enum class Kind { microsocks, tinyproxy, stunnel, dante };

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
