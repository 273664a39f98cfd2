// The engine's error value: an I/O-style kind plus a short lower-case message.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace vintrel {

enum class ErrorKind : std::uint8_t {
    Other,
    InvalidInput,
    TimedOut,
    UnexpectedEof,
    WriteZero,
    Interrupted,
    ConnectionRefused,
    ConnectionReset,
    BrokenPipe,
    AddrInUse,
    NotFound,
    PermissionDenied,
    WouldBlock,
    Cancelled,
};

std::string_view error_kind_name(ErrorKind kind);

struct IoError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
    // The operating system's code where the failure came from a system call.
    std::error_code os{};

    IoError() = default;
    IoError(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

    static IoError other(std::string msg) { return {ErrorKind::Other, std::move(msg)}; }
    static IoError invalid_input(std::string msg) {
        return {ErrorKind::InvalidInput, std::move(msg)};
    }
    static IoError timed_out(std::string msg = "timed out") {
        return {ErrorKind::TimedOut, std::move(msg)};
    }
    static IoError unexpected_eof(std::string msg = "unexpected end of file") {
        return {ErrorKind::UnexpectedEof, std::move(msg)};
    }
    // Maps an Asio/system error code to a kind; the message is the system's text.
    static IoError from_code(const boost::system::error_code& ec);
    static IoError from_code(const std::error_code& ec);
    // An errno value from a system call.
    static IoError from_errno(int err) {
        return from_code(std::error_code(err, std::system_category()));
    }

    // The text shown in logs and error chains.
    const std::string& to_string() const { return message; }
};

template <class T>
using Result = std::expected<T, IoError>;

inline std::unexpected<IoError> fail(IoError e) {
    return std::unexpected<IoError>(std::move(e));
}
inline std::unexpected<IoError> fail(ErrorKind kind, std::string msg) {
    return std::unexpected<IoError>(IoError{kind, std::move(msg)});
}
inline std::unexpected<IoError> fail_other(std::string msg) {
    return std::unexpected<IoError>(IoError::other(std::move(msg)));
}

}  // namespace vintrel
