/*
 * Turns Boost and standard error codes into the engine's own IoError and gives each error kind a
 * printable name. Both conversions pass the numeric value through one errno table and copy the
 * code's message text. The Boost one first picks out end of stream and cancellation, which then
 * carry no OS code.
 */
#include "common/error.h"

#include <boost/asio/error.hpp>

#include <cerrno>

namespace vintrel {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Other: return "other";
        case ErrorKind::InvalidInput: return "invalid input";
        case ErrorKind::TimedOut: return "timed out";
        case ErrorKind::UnexpectedEof: return "unexpected end";
        case ErrorKind::WriteZero: return "write zero";
        case ErrorKind::Interrupted: return "interrupted";
        case ErrorKind::ConnectionRefused: return "connection refused";
        case ErrorKind::ConnectionReset: return "connection reset";
        case ErrorKind::BrokenPipe: return "broken pipe";
        case ErrorKind::AddrInUse: return "address in use";
        case ErrorKind::NotFound: return "not found";
        case ErrorKind::PermissionDenied: return "permission denied";
        case ErrorKind::WouldBlock: return "would block";
        case ErrorKind::Cancelled: return "cancelled";
    }
    // Reached only by a value outside the enumerators; with no default above, compilers can warn
    // when a new kind lacks a name.
    return "other";
}

static ErrorKind kind_of_errno(int e) {
    switch (e) {
        case EINVAL: return ErrorKind::InvalidInput;
        case ETIMEDOUT: return ErrorKind::TimedOut;
        case EINTR: return ErrorKind::Interrupted;
        case ECONNREFUSED: return ErrorKind::ConnectionRefused;
        case ECONNRESET: return ErrorKind::ConnectionReset;
        case EPIPE: return ErrorKind::BrokenPipe;
        case EADDRINUSE: return ErrorKind::AddrInUse;
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EAGAIN: return ErrorKind::WouldBlock;
        case ECANCELED: return ErrorKind::Cancelled;
        // Zero lands here too, so a success code would become Other.
        default: return ErrorKind::Other;
    }
}

IoError IoError::from_code(const boost::system::error_code& ec) {
    IoError e;
    // Asio's eof has a category of its own, so its number must not be read as an errno.
    if (ec == boost::asio::error::eof) {
        e.kind = ErrorKind::UnexpectedEof;
    } else if (ec == boost::asio::error::operation_aborted) {
        e.kind = ErrorKind::Cancelled;
    } else if (ec.category() == boost::system::system_category() ||
               ec.category() == boost::system::generic_category()) {
        // ECONNRESET, for example, gives ConnectionReset and stays readable in os. Codes of
        // further categories skip this branch, keeping IoError's initial kind and os.
        e.kind = kind_of_errno(ec.value());
        e.os = std::error_code(ec.value(), std::system_category());
    }
    e.message = ec.message();
    return e;
}

IoError IoError::from_code(const std::error_code& ec) {
    IoError e;
    e.kind = kind_of_errno(ec.value());
    // Kept with its own category, not rebuilt as above.
    e.os = ec;
    e.message = ec.message();
    return e;
}

}  // namespace vintrel
