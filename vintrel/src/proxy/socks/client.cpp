/*
 * Runs the client's half of a SOCKS5 handshake over a stream the caller owns. Each exchange has
 * two stages in fixed order: a greeting that settles authentication, then one request whose reply
 * yields an address. Replies are read in exact sizes, and the first failure ends the handshake
 * with the stream left wherever it stopped, so a failed stream cannot be used for another try.
 */
#include "proxy/socks/client.h"

#include <fmt/format.h>

#include <array>

namespace vintrel::proxy::socks {

namespace {

constexpr std::uint8_t kVersion = 5;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodPassword = 0x02;
constexpr std::uint8_t kMethodRefused = 0xFF;
constexpr std::uint8_t kCmdConnect = 1;
constexpr std::uint8_t kCmdUdpAssociate = 3;

IoError client_error(std::string text) {
    return IoError::other(std::move(text));
}

Result<void> check_version(std::uint8_t v) {
    if (v == kVersion) return {};
    if (v == 4) return fail(client_error("SOCKS version is 4 when 5 is expected"));
    return fail(client_error(fmt::format("Invalid SOCKS version: {}", v)));
}

// Needs both lengths to be at most 255, which greet checks, because each is sent as a single byte.
// User "bob" with password "hi" goes out as 01 03 62 6F 62 02 68 69.
Task<Result<void>> password_subnegotiation(ProxyStream& s, const Credentials& auth) {
    Bytes msg{0x01, static_cast<std::uint8_t>(auth.username.size())};
    msg.insert(msg.end(), auth.username.begin(), auth.username.end());
    msg.push_back(static_cast<std::uint8_t>(auth.password.size()));
    msg.insert(msg.end(), auth.password.begin(), auth.password.end());
    if (auto r = co_await write_all(s, msg); !r) co_return r;
    std::array<std::uint8_t, 2> reply{};
    if (auto r = co_await read_exact(s, reply); !r) co_return r;
    if (reply[0] != 0x01)
        co_return fail(client_error(
            fmt::format("Invalid authentication version of subnegotiation: {}", reply[0])));
    if (reply[1] != 0x00)
        co_return fail(client_error(fmt::format("Invalid authentication status: {}", reply[1])));
    co_return Result<void>{};
}

// Greeting and, when the server picks it, the password sub-negotiation.
Task<Result<void>> greet(ProxyStream& s, const std::optional<Credentials>& auth) {
    // Checked before anything is sent, so credentials that are too long fail with the stream
    // untouched.
    if (auth) {
        if (auth->username.size() > 255)
            co_return fail(client_error("username length is more than 255 bytes"));
        if (auth->password.size() > 255)
            co_return fail(client_error("password length is more than 255 bytes"));
    }
    Bytes hello{kVersion, 1, kMethodNone};
    if (auth) {
        // The second byte counts the methods that follow, so it must change together with the
        // list: 05 01 00 without credentials, 05 02 00 02 with them.
        hello[1] = 2;
        hello.push_back(kMethodPassword);
    }
    if (auto r = co_await write_all(s, hello); !r) co_return r;
    std::array<std::uint8_t, 2> choice{};
    if (auto r = co_await read_exact(s, choice); !r) co_return r;
    if (auto r = check_version(choice[0]); !r) co_return r;
    // The server may pick this even when a password was offered; the credentials are then never
    // sent.
    if (choice[1] == kMethodNone) co_return Result<void>{};
    // Without credentials this method was not offered, so a server that picks it anyway falls
    // through to "Invalid authentication method: 2".
    if (choice[1] == kMethodPassword && auth) co_return co_await password_subnegotiation(s, *auth);
    if (choice[1] == kMethodRefused) co_return fail(client_error("No acceptable methods"));
    co_return fail(client_error(fmt::format("Invalid authentication method: {}", choice[1])));
}

// Sends one request and reads the reply up to its last byte; returns the bound address.
Task<Result<SocksAddr>> request(ProxyStream& s, std::uint8_t cmd, const SocksAddr& target) {
    Bytes req{kVersion, cmd, 0x00};
    write_socks_addr(target, req, SocksAddrWireForm::PortLast);
    if (auto r = co_await write_all(s, req); !r) co_return fail(r.error());

    std::array<std::uint8_t, 4> head{};
    if (auto r = co_await read_exact(s, head); !r) co_return fail(r.error());
    if (auto r = check_version(head[0]); !r) co_return fail(r.error());
    // A refusal returns here with the address part of the reply still unread.
    if (head[1] != 0x00)
        co_return fail(client_error(fmt::format("Unsuccessful reply: {}", head[1])));
    if (head[2] != 0x00)
        co_return fail(client_error(fmt::format("Invalid reserved bytes: {}", head[2])));

    // The address is read field by field, so not one byte of the tunnel behind it is consumed.
    Bytes addr{head[3]};
    // Bytes still to read after those already in addr, including the two of the port.
    std::size_t rest;
    switch (head[3]) {
        case 0x01: rest = 4 + 2; break;
        case 0x04: rest = 16 + 2; break;
        case 0x03: {
            std::array<std::uint8_t, 1> len{};
            if (auto r = co_await read_exact(s, len); !r) co_return fail(r.error());
            addr.push_back(len[0]);
            // For an 11-byte name rest is 13, and addr ends up as 15 bytes: type, length, name and
            // port.
            rest = std::size_t{len[0]} + 2;
            break;
        }
        default: co_return fail(client_error(fmt::format("Invalid address type: {}", head[3])));
    }
    // Marks where the unread part starts: 1 after a bare type byte, 2 when a name length follows
    // it. The read below must not overwrite those bytes, since the parser needs them.
    const std::size_t at = addr.size();
    addr.resize(at + rest);
    if (auto r = co_await read_exact(s, ByteSpan(addr).subspan(at)); !r) co_return fail(r.error());
    co_return socks_addr_from_bytes(addr);
}

}  // namespace

Task<Result<void>> client_connect(ProxyStream& stream, const SocksAddr& target,
                                  const std::optional<Credentials>& auth) {
    if (auto r = co_await greet(stream, auth); !r) co_return r;
    // The bound address only shows that the request succeeded; its value is dropped.
    auto bound = co_await request(stream, kCmdConnect, target);
    if (!bound) co_return fail(bound.error());
    co_return Result<void>{};
}

Task<Result<SocksAddr>> client_udp_associate(ProxyStream& stream) {
    if (auto r = co_await greet(stream, std::nullopt); !r) co_return fail(r.error());
    // In SOCKS5 an association ends when the connection that asked for it closes, so the caller
    // must keep the stream open while using the relay.
    co_return co_await request(stream, kCmdUdpAssociate, any_ipv4_socks_addr());
}

}  // namespace vintrel::proxy::socks
