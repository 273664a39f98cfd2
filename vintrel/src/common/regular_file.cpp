#include "common/regular_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace vintrel::common {

namespace {

IoError system_error(const std::string& path, int err) {
    auto e = IoError::from_errno(err);
    e.message = fmt::format("{}: {}", path, e.message);
    return e;
}

IoError not_regular(const std::string& path) {
    return IoError::invalid_input(fmt::format("{} is not a regular file", path));
}

IoError too_large(const std::string& path, std::size_t max_size) {
    constexpr std::size_t kMiB = 1024 * 1024;
    if (max_size % kMiB == 0)
        return IoError::invalid_input(
            fmt::format("{} is larger than {} MiB", path, max_size / kMiB));
    return IoError::invalid_input(fmt::format("{} is larger than {} bytes", path, max_size));
}

// Looks before opening: opening some devices does something by itself (a tape rewinds, a
// terminal may become the controlling one), so what is plainly not a file is not even opened.
// The descriptor is checked again once open, as the name may change in between.
Result<bool> exists_as_regular(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return fail(system_error(path, errno));
    }
    if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
    return true;
}

Result<void> check_open(const std::string& path, int fd, std::size_t max_size) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(system_error(path, errno));
    if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
    if (static_cast<std::uint64_t>(st.st_size) > max_size) return fail(too_large(path, max_size));
    return {};
}

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::release() noexcept {
    return std::exchange(fd_, -1);
}

Result<FileDescriptor> open_regular_file(const std::string& path, std::size_t max_size) {
    auto there = exists_as_regular(path);
    if (!there) return fail(std::move(there.error()));
    // Non-blocking: were the name to become a FIFO after the look above, the open would not wait
    // for a writer; the check below then refuses it.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return fail(system_error(path, errno));
    if (auto ok = check_open(path, fd.get(), max_size); !ok) return fail(std::move(ok.error()));
    return fd;
}

Result<std::string> read_regular_file(const std::string& path, std::size_t max_size) {
    auto fd = open_regular_file(path, max_size);
    if (!fd) return fail(std::move(fd.error()));
    struct stat st {};
    std::string text;
    if (::fstat(fd->get(), &st) == 0) text.reserve(static_cast<std::size_t>(st.st_size));
    char buf[8192];
    while (true) {
        const auto n = ::read(fd->get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(system_error(path, errno));
        }
        if (text.size() + static_cast<std::size_t>(n) > max_size)
            return fail(too_large(path, max_size));
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

Result<FileDescriptor> open_append_file(const std::string& path) {
    if (path.empty()) return fail(ErrorKind::InvalidInput, "empty file name");
    auto there = exists_as_regular(path);
    if (!there) return fail(std::move(there.error()));
    FileDescriptor fd(::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (fd.get() < 0) {
        // A FIFO that appeared meanwhile, without a reader.
        if (errno == ENXIO) return fail(not_regular(path));
        return fail(system_error(path, errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(system_error(path, errno));
    if (!S_ISREG(st.st_mode)) return fail(not_regular(path));
    // A regular file ignores the flag; cleared all the same, so writes are plain blocking ones.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace vintrel::common
