/*
 * Runs real proxy and TLS programs on loopback as peers for tests, and makes test certificates
 * with the openssl tool. Constructing an UpstreamPeer picks a port, writes the configuration its
 * program needs into a temporary directory and calls start, which builds the command line and
 * waits until the port accepts. The port and the files stay the same, so start can run again after
 * kill. dante logs in through a real system account, and without that account no process is
 * started. TestPki keeps its keys and certificates in one directory and collects the messages of
 * failed commands.
 */
#include "upstream_peers.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

namespace vkch::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// command -v is built into the shell, hence the sh. A missing program then shows as a non-zero
// status instead of an exception from run. The name goes into the command text unquoted, so pass a
// bare program name.
bool have(const std::string& program) {
    return run({"sh", "-c", "command -v " + program}).status == 0;
}

SystemUser::SystemUser() : name("vkch" + std::to_string(::getpid() % 100000)) {
    if (::geteuid() != 0 || !have("useradd")) {
        return;
    }
    // An account left by an earlier process with the same number would make useradd fail.
    run({"userdel", name});
    if (run({"useradd", "-M", "-s", "/usr/sbin/nologin", name}).status != 0) {
        return;
    }
    // chpasswd reads name:password lines from standard input, which keeps the password off the
    // command line. made becomes true only after this last step has worked.
    made = run({"chpasswd"}, name + ":" + password + "\n").status == 0;
}

SystemUser::~SystemUser() {
    if (made) {
        run({"userdel", name});
    }
}

namespace {

// The executable can differ from the kind, as danted does for dante. The same name serves the
// installation check and the recognition of leftover workers.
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
        case UpstreamPeer::Kind::squid:
            return "squid";
        case UpstreamPeer::Kind::nghttpx:
            return "nghttpx";
        case UpstreamPeer::Kind::haproxy:
            return "haproxy";
    }
    return "";
}

// Squid drops to its own account, which must reach the password file.
void squidConfig(const fs::path& dir, const std::string& port, const PeerOptions& opts) {
    // The temporary directory starts out open to its owner alone, and another account needs
    // execute permission on it to reach a file inside.
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // The output of openssl ends with a newline, which also ends the line in the password file.
    const auto hash = run({"openssl", "passwd", "-apr1", opts.pass}).out;
    // The unnamed stream is closed at the end of the statement, so the file is complete before its
    // permissions are set and squid starts.
    std::ofstream(dir / "passwd") << opts.user << ":" << hash;
    fs::permissions(dir / "passwd", fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read);
    // Squid takes the first http_access rule that matches. Port 9 is therefore refused even with
    // valid credentials, other ports need a login, and the rest is denied. Only root can switch
    // accounts, so cache_effective_user is written just in that case.
    std::ofstream(dir / "squid.conf")
        << "http_port 127.0.0.1:" << port << "\npid_filename " << (dir / "squid.pid").string()
        << "\ncache_log /dev/null\naccess_log none\ncache deny all\ncache_mem 8 MB\n"
        << "coredump_dir " << dir.string() << "\n"
        << (::geteuid() == 0 ? "cache_effective_user proxy\n" : "")
        << "shutdown_lifetime 0 seconds\npinger_enable off\nmax_filedescriptors 4096\n"
           "auth_param basic program /usr/lib/squid/basic_ncsa_auth "
        << (dir / "passwd").string()
        << "\nauth_param basic children 2 startup=1\n"
           "auth_param basic credentialsttl 2 hours\n"
           "acl forbidden port 9\nhttp_access deny forbidden\n"
           "acl authed proxy_auth REQUIRED\nhttp_access allow authed\nhttp_access deny all\n"
           "via off\nforwarded_for delete\n";
}

}  // namespace

// An empty result means that the needed program is there and, for dante, that the test runs as
// root. Otherwise the text gives the reason.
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
        // Has to exist before start, since dante checks the login against the system's accounts.
        account = std::make_unique<SystemUser>();
        if (!account->made) {
            return;
        }
    }
    const std::string port = std::to_string(portNo);
    switch (kind) {
        case Kind::microsocks:
            // Takes all its settings from the command line built in start.
            break;
        case Kind::tinyproxy:
            std::ofstream(dir.path() / "tinyproxy.conf")
                << "Port " << port << "\nListen 127.0.0.1\nTimeout " << opts.timeout
                << "\nMaxClients " << opts.maxClients << "\nAllow 127.0.0.1\nBasicAuth "
                << opts.user << " " << opts.pass
                << "\nLogLevel Critical\nUser nobody\nGroup nogroup\n";
            break;
        case Kind::stunnel:
            // Foreground mode keeps stunnel as the direct child that Process watches, and the
            // empty pid setting means no pid file. It ends TLS on the port and passes the plain
            // stream to the backend.
            std::ofstream(dir.path() / "stunnel.conf")
                << "foreground = yes\npid =\n[front]\naccept = 127.0.0.1:" << port
                << "\nconnect = 127.0.0.1:" << opts.backend << "\ncert = " << opts.cert.string()
                << "\nkey = " << opts.key.string() << "\n";
            break;
        case Kind::squid:
            squidConfig(dir.path(), port, opts);
            break;
        case Kind::nghttpx:
            // Without a configuration of its own it reads Debian's, and a second instance
            // then dies silently.
            std::ofstream(dir.path() / "empty.conf").flush();
            break;
        case Kind::haproxy:
            // haproxy reads certificate and key from a single PEM file, so the two are joined. The
            // stream closes here, before the configuration that names the file is used.
            std::ofstream(dir.path() / "combined.pem")
                << std::ifstream(opts.cert).rdbuf() << std::ifstream(opts.key).rdbuf();
            // The one-hour limits keep quiet connections and tunnels from being cut in the middle
            // of a test.
            std::ofstream(dir.path() / "haproxy.cfg")
                << "global\n    maxconn 1000\n"
                   "defaults\n    mode http\n    timeout connect 5s\n    timeout client 1h\n"
                   "    timeout server 1h\n    timeout tunnel 1h\n"
                   "frontend front\n    bind 127.0.0.1:"
                << port << " ssl crt " << (dir.path() / "combined.pem").string()
                << " alpn h2,http/1.1\n    default_backend proxy\n"
                   "backend proxy\n    server squid 127.0.0.1:"
                << opts.backend << "\n";
            break;
        case Kind::dante:
            // UDP needs two rules: one lets loopback clients ask for an association, the other
            // lets the replies travel back to them from any address.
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
    // The result is not needed here, because start also records it in up.
    start();
}

namespace {

// The processes pid started that still run: nghttpx serves from a worker process.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    // pid() gives -1 when no process exists, and this turns it into an empty list.
    if (pid <= 0) {
        return out;
    }
    for (const auto& line : lines(run({"pgrep", "-P", std::to_string(pid)}).out)) {
        out.push_back(static_cast<pid_t>(std::stoi(line)));
    }
    return out;
}

// Whether pid still runs program (and is not a later process that got its number).
bool stillRuns(pid_t pid, const std::string& program) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline");
    std::string cmd;
    // Arguments in cmdline are separated by zero bytes, so this reads just the first, the program
    // itself. For a process that is gone the text stays empty and nothing matches.
    std::getline(f, cmd, '\0');
    // A substring is enough, so that a full path such as /usr/bin/nghttpx matches too.
    return cmd.find(program) != std::string::npos;
}

}  // namespace

UpstreamPeer::~UpstreamPeer() {
    // A worker whose master was killed is left behind: it goes too.
    const auto kids = childrenOf(pid());
    // The list of workers must be taken before this. Once the master is dead they get another
    // parent, and a search by its pid finds none.
    proc.reset();
    for (pid_t k : kids) {
        // A worker may have ended along with its master and its number may have been given away,
        // so it is checked before the kill.
        if (stillRuns(k, programOf(kind))) {
            ::kill(k, SIGKILL);
        }
    }
}

// With dante the login is that of the system account, and the user in opts is not used. Tests
// should therefore ask here instead of reading their own options; pass follows the same rule.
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
            // -d keeps tinyproxy in the foreground, so that signals and the exit status belong to
            // the server itself.
            argv = {"tinyproxy", "-d", "-c", (dir.path() / "tinyproxy.conf").string()};
            break;
        case Kind::stunnel:
            argv = {"stunnel", (dir.path() / "stunnel.conf").string()};
            break;
        case Kind::dante:
            argv = {"danted", "-f", (dir.path() / "danted.conf").string(), "-N", "1"};
            break;
        case Kind::squid:
            // -N prevents the move to the background, and -d 1 sends messages to standard error,
            // where log() can find them although cache_log is /dev/null.
            argv = {"squid", "-N", "-d", "1", "-f", (dir.path() / "squid.conf").string()};
            break;
        case Kind::nghttpx:
            // Windows as browsers set them: with nghttpx's own 64 KiB an upload crawls; and
            // no queue for a client's ninth tunnel to one backend.
            argv = {"nghttpx",
                    "--conf=" + (dir.path() / "empty.conf").string(),
                    "-s",
                    "--frontend=127.0.0.1," + port,
                    "--backend=127.0.0.1," + std::to_string(opts.backend),
                    "--workers=1",
                    "--no-ocsp",
                    "--frontend-http2-window-size=6M",
                    "--frontend-http2-connection-window-size=15M",
                    "--backend-connections-per-host=1024"};
            // Extra options go before the two positional arguments, which nghttpx expects as
            // private key first, then certificate.
            argv.insert(argv.end(), opts.args.begin(), opts.args.end());
            argv.push_back(opts.key.string());
            argv.push_back(opts.cert.string());
            break;
        case Kind::haproxy:
            // -db turns off background mode, whatever the configuration says.
            argv = {"haproxy", "-db", "-f", (dir.path() / "haproxy.cfg").string()};
            break;
    }
    // The new process starts before the assignment destroys the old one. An earlier process must
    // have ended by then, or it would still hold the port.
    proc = std::make_unique<Process>(argv);
    // proc stays set even if the port never opens, so log() can still show what the program said.
    up = waitForPort(portNo, 20s);
    return up;
}

void UpstreamPeer::kill() {
    if (proc) {
        signal(SIGKILL);
        // Waits for the end and reaps the master. proc is kept, so its output can still be read.
        proc->wait();
    }
    up = false;
}

void UpstreamPeer::signal(int sig) {
    if (!proc) {
        return;
    }
    // The workers first, so that a master that hands the signal on finds them as they were.
    for (pid_t k : childrenOf(proc->pid())) {
        ::kill(k, sig);
    }
    proc->signal(sig);
}

int UpstreamPeer::pid() const { return proc ? proc->pid() : -1; }

std::string UpstreamPeer::log() const {
    if (account && !account->made) {
        return "no system user could be made for dante";
    }
    // Standard error comes first, then standard output, without regard to the order in time.
    return proc ? proc->err() + proc->out() : std::string("not started");
}

TestPki::TestPki(fs::path d) : dir(std::move(d)) {
    // -nodes leaves the key without a passphrase, so later commands can use it unattended. The
    // directory must exist already, or the command fails and ok is false.
    ok =
        sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
           "-subj '/CN=Test CA'");
}

// Makes a key and a signing request, writes the alternative name to a file, then signs with the
// CA. The name goes in through -extfile because signing does not copy extensions from the request
// by default. A san of DNS:localhost yields subjectAltName=DNS:localhost. The CA files from the
// constructor must exist.
bool TestPki::leaf(const std::string& name, const std::string& san) {
    return sh("openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
              ".csr -subj '/CN=" + name + "' && printf 'subjectAltName=" + san + "\\n' > " + name +
              ".ext && openssl x509 -req -in " + name +
              ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " + name +
              ".pem -extfile " + name + ".ext");
}

// Not signed by the test CA, so a client that trusts only ca.pem rejects it.
bool TestPki::selfSigned(const std::string& name, const std::string& san) {
    return sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name +
              ".pem -days 2 -subj '/CN=" + name + "' -addext 'subjectAltName=" + san + "'");
}

// The cd makes the bare file names in the commands land in dir. Messages are appended, so err
// covers every failed command so far.
bool TestPki::sh(const std::string& cmd) {
    auto r = run({"sh", "-c", "cd '" + dir.string() + "' && " + cmd});
    if (r.status != 0) {
        err += cmd + ": " + r.err;
    }
    return r.status == 0;
}

}  // namespace vkch::testing
