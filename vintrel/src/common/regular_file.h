// The one way the engine opens a file that a configuration names: the configuration itself, its
// certificates and keys, its rule, site and GeoIP files, and its log file. A name given by mistake
// then costs nothing: a FIFO, a device or a folder in the file's place is refused before anything
// is read from it (and opening it never waits for a writer, as a plain open of a FIFO would), and a
// file past its cap is refused without being read. Plain calls, usable from any thread and from
// any part of the program (the desktop shell's state files too).
#pragma once

#include "common/error.h"

#include <cstddef>
#include <string>

namespace vintrel::common {

// The cap of every file read whole: no certificate, key or configuration comes near it, while a
// link to a log or an image by mistake would cost its size in memory.
inline constexpr std::size_t kMaxRegularFileSize = 16 * 1024 * 1024;

// An open descriptor, closed when the object goes. Empty (-1) once moved from.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    // Hands the descriptor over; the caller closes it.
    int release() noexcept;

private:
    int fd_;
};

// Opens `path` for reading, without blocking, only when it is a regular file (or a symbolic link
// to one) of at most `max_size` bytes. Every error names the file: "PATH: <the system's reason>",
// "PATH is not a regular file", "PATH is larger than N MiB".
Result<FileDescriptor> open_regular_file(const std::string& path,
                                         std::size_t max_size = kMaxRegularFileSize);

// The whole content of such a file. One that grows past `max_size` while it is read is refused
// too, with the same error.
Result<std::string> read_regular_file(const std::string& path,
                                      std::size_t max_size = kMaxRegularFileSize);

// Opens `path` for appending (a log file): a regular file, or a new one created with mode 0644
// (less the umask). Anything else at that name is refused ("PATH is not a regular file") and never
// waited on; other errors are "PATH: <the system's reason>".
Result<FileDescriptor> open_append_file(const std::string& path);

}  // namespace vintrel::common
