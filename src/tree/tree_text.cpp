// SPDX-License-Identifier: MIT
#include "tree_text.h"

#include "tree_kind.h"

#include <cerrno>
#include <cstring>

#include <unistd.h>

text_inbuf::text_inbuf(int fd, char *buffer, std::size_t size, unsigned long long expected,
                       const std::atomic<int> *stop)
    : fd_(fd), buffer_(buffer), size_(size), expected_(expected), stop_(stop)
{
}

// Fills the whole buffer unless the file ends first: a file that fits is
// then known whole. A read of a regular file comes back short only at its
// end; when it has also brought the file's size, no read is spent to see
// the end.
text_inbuf::int_type text_inbuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (at_end_ || failed_ || not_text_)
        return traits_type::eof();
    if (*stop_) {
        failed_ = true;
        error_ = EINTR;
        return traits_type::eof();
    }
    std::size_t n = 0;
    while (n < size_) {
        const ssize_t got = read(fd_, buffer_ + n, size_ - n);
        if (got > 0) {
            const bool short_read = static_cast<std::size_t>(got) < size_ - n;
            n += static_cast<std::size_t>(got);
            if (short_read && count_ + n == expected_) {
                at_end_ = true;
                break;
            }
        } else if (got == 0) {
            at_end_ = true;
            break;
        } else if (errno != EINTR) {
            failed_ = true;
            error_ = errno;
            return traits_type::eof();
        }
    }
    count_ += n;
    if (n == 0)
        return traits_type::eof();
    if (!bytes_are_text(buffer_, n)) {
        not_text_ = true;
        return traits_type::eof();
    }
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
}
