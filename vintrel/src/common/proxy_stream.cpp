/*
 * Supplies the stream defaults that decline the optional fast paths, and two loops that repeat
 * partial reads or writes until a buffer is used up.
 */
#include "common/proxy_stream.h"

namespace vintrel {

Task<Result<std::size_t>> ProxyStream::write_vectored(std::span<const ConstByteSpan> bufs) {
    // Writes from the first non-empty buffer alone, so with sizes 0, 5 and 7 the count is at most
    // 5 and the caller must offer the rest again.
    for (const auto& b : bufs) {
        if (!b.empty()) co_return co_await write(b);
    }
    co_return std::size_t{0};
}

std::optional<Result<std::size_t>> ProxyStream::try_read(ByteSpan) {
    return std::nullopt;
}

std::optional<Result<std::size_t>> ProxyStream::try_write(ConstByteSpan, bool) {
    return std::nullopt;
}

boost::asio::ip::tcp::socket* ProxyStream::splice_socket(SpliceSide) {
    return nullptr;
}

void ProxyStream::spliced(SpliceSide, std::size_t) {}

Task<Result<void>> write_all(ProxyStream& s, ConstByteSpan buf) {
    while (!buf.empty()) {
        auto n = co_await s.write(buf);
        if (!n) co_return fail(std::move(n.error()));
        // A zero count leaves `buf` unchanged, so without this check the loop might never end.
        if (*n == 0) co_return fail(ErrorKind::WriteZero, "write zero byte into writer");
        buf = buf.subspan(*n);
    }
    co_return Result<void>{};
}

Task<Result<void>> read_exact(ProxyStream& s, ByteSpan buf) {
    while (!buf.empty()) {
        auto n = co_await s.read(buf);
        if (!n) co_return fail(std::move(n.error()));
        // Bytes read before the early end stay in the caller's buffer, but their number is not
        // reported.
        if (*n == 0) co_return fail(IoError::unexpected_eof("early eof"));
        buf = buf.subspan(*n);
    }
    co_return Result<void>{};
}

}  // namespace vintrel
