// SPDX-License-Identifier: MIT
#include "fd_streambuf.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace {

// A descriptor left non-blocking by whoever passed it to us is waited on,
// not taken for broken. True once poll reports the event asked for, or
// a signal interrupted the wait (the caller looks again). A
// hang-up or an error instead is let through once, for the next read or
// write to report it (a pipe's reader then gets end of file); the second
// time, and on an invalid descriptor (macOS answers so for terminals), the
// wait has failed: another try would only spin.
bool wait_until_ready(int fd, short events, bool &let_through)
{
    pollfd p{fd, events, 0};
    const int ready = poll(&p, 1, -1);
    if (ready < 0 && errno == EINTR)
        return true;
    if (ready <= 0 || (p.revents & POLLNVAL))
        return false;
    if (p.revents & events)
        return true;
    const bool first = !let_through;
    let_through = true;
    return first;
}

bool must_wait(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace

fd_inbuf::fd_inbuf(int fd, char *buffer, std::size_t size, std::streambuf *flush_first)
    : fd_(fd), buffer_(buffer), size_(size), flush_first_(flush_first)
{
}

fd_inbuf::int_type fd_inbuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (failed_)
        return traits_type::eof();
    // Whatever is converted goes out before we wait for more input; a
    // failure there is the output's to report.
    if (flush_first_)
        flush_first_->pubsync();
    bool let_through = false;
    for (;;) {
        if (stop_ && *stop_)
            return traits_type::eof();
        const ssize_t n = read(fd_, buffer_, size_);
        if (n > 0) {
            setg(buffer_, buffer_, buffer_ + n);
            return traits_type::to_int_type(*gptr());
        }
        if (n == 0)
            return traits_type::eof();
        if (errno == EINTR || (must_wait(errno) && wait_until_ready(fd_, POLLIN, let_through)))
            continue;
        failed_ = true;
        return traits_type::eof();
    }
}

fd_outbuf::fd_outbuf(int fd, char *buffer, std::size_t size) : fd_(fd)
{
    setp(buffer, buffer + size);
}

// Writes out the buffer, all of it or until a write fails. A write that
// makes no progress has failed too. After a failure the buffer takes no
// more bytes, so the next write fails at once and the writer stops.
bool fd_outbuf::drain()
{
    const char *p = pbase();
    bool let_through = false;
    while (!failed_ && p < pptr()) {
        const ssize_t n = write(fd_, p, static_cast<std::size_t>(pptr() - p));
        if (n > 0)
            p += n;
        else if (n == 0 || (errno != EINTR &&
                            !(must_wait(errno) && wait_until_ready(fd_, POLLOUT, let_through)))) {
            failed_ = true;
            error_ = n == 0 ? EIO : errno;
        }
    }
    setp(pbase(), failed_ ? pbase() : epptr());
    return !failed_;
}

fd_outbuf::int_type fd_outbuf::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int fd_outbuf::sync()
{
    return drain() ? 0 : -1;
}
