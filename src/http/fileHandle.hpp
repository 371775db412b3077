// fileHandle: an open file descriptor, closed when its owner goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace chainflow {

// Sole owner of its descriptor, with -1 for none, so the result of a failed open can be wrapped
// directly and tested with open().
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Leaves -1 behind, so the moved-from handle closes nothing and the descriptor is closed once.
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return fd_; }
    bool open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace chainflow
