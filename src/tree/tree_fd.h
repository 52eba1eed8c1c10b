// SPDX-License-Identifier: MIT
// A descriptor with one owner, which closes it: when the owner goes, or
// is given another. Closing leaves errno as it was, so that an error
// taken from a failed call is still there to be read after it.
#ifndef CRSTRIP_TREE_FD_H
#define CRSTRIP_TREE_FD_H

#include <cerrno>

#include <unistd.h>

class owned_fd {
  public:
    owned_fd() = default;
    explicit owned_fd(int fd) : fd_(fd) {}
    owned_fd(const owned_fd &) = delete;
    owned_fd &operator=(const owned_fd &) = delete;
    owned_fd(owned_fd &&o) noexcept : fd_(o.release()) {}
    owned_fd &operator=(owned_fd &&o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~owned_fd() { reset(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Hands the descriptor on: this owner no longer closes it.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0) {
            const int error = errno;
            close(fd_);
            errno = error;
        }
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

#endif
