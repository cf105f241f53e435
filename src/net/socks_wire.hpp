#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "net/socks_addr.hpp"

// The SOCKS5 messages (RFC 1928, with the login of RFC 1929) as bytes: encoders, and
// parsers that take what has arrived so far and answer done, need-more or bad. No I/O here:
// the client's handshakes, the local SOCKS5 server and the UDP relay only move bytes.
namespace vkch::net::socks {

inline constexpr std::uint8_t socksVersion = 5;
inline constexpr std::uint8_t loginVersion = 1;

inline constexpr std::uint8_t methodNone = 0x00;
inline constexpr std::uint8_t methodLogin = 0x02;
inline constexpr std::uint8_t methodRefused = 0xFF;

inline constexpr std::uint8_t cmdConnect = 0x01;
inline constexpr std::uint8_t cmdUdpAssociate = 0x03;

inline constexpr std::uint8_t repSucceeded = 0x00;
inline constexpr std::uint8_t repGeneralFailure = 0x01;
inline constexpr std::uint8_t repNotAllowed = 0x02;
inline constexpr std::uint8_t repNetworkUnreachable = 0x03;
inline constexpr std::uint8_t repHostUnreachable = 0x04;
inline constexpr std::uint8_t repConnectionRefused = 0x05;
inline constexpr std::uint8_t repCommandNotSupported = 0x07;
inline constexpr std::uint8_t repAddressNotSupported = 0x08;

/// Whether a parser insists on the version byte of the login status and of the request's
/// reply. The pipelined client handshake checks them, so that a server that misreads
/// pipelined input shows itself; the step-by-step handshake takes them as they come.
enum class Versions { ignored, checked };

/// Why a message is bad.
enum class Fault { none, version, addressType };

template <class T>
struct Parsed {
    util::ParseStatus status = util::ParseStatus::needMore;
    /// done: bytes the message took. needMore: bytes needed as far as is known yet (always
    /// more than given). bad: bytes looked at.
    std::size_t used = 0;
    Fault fault = Fault::none;
    T value{};
};

// ---- client to server ----

/// VER, NMETHODS, METHODS.
std::string encodeGreeting(std::initializer_list<std::uint8_t> methods);
/// 01, ULEN, UNAME, PLEN, PASSWD; each field cut to its first 255 bytes.
std::string encodeLogin(std::string_view user, std::string_view pass);
/// VER, CMD, RSV 0, then host and port in the address form.
std::string encodeRequest(std::uint8_t cmd, std::string_view host, std::int64_t port);

// ---- server to client ----

/// VER, METHOD.
std::string encodeMethodChoice(std::uint8_t method);
/// 01, 00 (accepted) or 01, 01 (refused).
std::string encodeLoginStatus(bool accepted);
/// VER, REP, RSV 0, then the bound host and port in the address form.
std::string encodeReply(std::uint8_t rep, std::string_view boundHost, std::int64_t boundPort);

// ---- parsers ----

/// A greeting; value: the offered methods. VER is not judged (the caller routed the
/// connection by it), so a greeting is never bad.
Parsed<std::string> parseGreeting(std::string_view b);

struct Login {
    std::string user;
    std::string pass;
};
/// A login request; its version byte is not judged, so it is never bad.
Parsed<Login> parseLogin(std::string_view b);

/// A method choice (2 bytes); value: the method. Bad (version) when VER is not 5.
Parsed<std::uint8_t> parseMethodChoice(std::string_view b);

/// A login status (2 bytes); value: the status byte, 0 for accepted. Bad (version) when
/// versions are checked and VER is not 1.
Parsed<std::uint8_t> parseLoginStatus(std::string_view b, Versions versions);

/// VER, CMD or REP, RSV: the head that requests and replies share.
struct Head {
    std::uint8_t version = 0;
    std::uint8_t code = 0;
};
/// The 3-byte head; bad (version) when versions are checked and VER is not 5.
Parsed<Head> parseHead(std::string_view b, Versions versions);

/// A whole request (code = CMD, addr = destination) or reply (code = REP, addr = bound).
struct Message {
    std::uint8_t code = 0;
    SocksAddr addr;
};
/// The head, then the address; bad (version) as parseHead, bad (addressType) for an
/// unknown address type.
Parsed<Message> parseMessage(std::string_view b, Versions versions);

/// The FRAG byte of a UDP datagram's header (RSV RSV FRAG ATYP ...), or nothing when the
/// datagram is too short to carry one. Nothing else of the header is looked at.
std::optional<std::uint8_t> udpFragment(std::string_view datagram);

}  // namespace vkch::net::socks
