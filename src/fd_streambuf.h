// SPDX-License-Identifier: MIT
// Stream buffers over a file descriptor, with a fixed buffer the caller
// provides: nothing is allocated, nothing is thrown, and a failed system
// call is remembered instead of being taken for the end of the input.
#ifndef CRSTRIP_FD_STREAMBUF_H
#define CRSTRIP_FD_STREAMBUF_H

#include <csignal>
#include <cstddef>
#include <streambuf>

// Reads fd into the buffer. A read error ends the input as end of file
// would, so that every byte read before it still reaches the reader;
// failed() tells the two apart. With flush_first set, that stream is
// flushed before each read() that may wait for input. Once *stop is set
// (by a signal handler), the input ends at the next read, or at once for
// one that the signal interrupted.
class fd_inbuf : public std::streambuf {
  public:
    fd_inbuf(int fd, char *buffer, std::size_t size, std::streambuf *flush_first = nullptr);
    bool failed() const { return failed_; }
    void flush_before_reading(std::streambuf *flush_first) { flush_first_ = flush_first; }
    void stop_when(const volatile std::sig_atomic_t *stop) { stop_ = stop; }

  protected:
    int_type underflow() override;

  private:
    int fd_;
    char *buffer_;
    std::size_t size_;
    std::streambuf *flush_first_;
    const volatile std::sig_atomic_t *stop_ = nullptr;
    bool failed_ = false;
};

// Gathers writes in the buffer and hands them to fd when it is full or on
// a flush. After a failed write it accepts nothing more.
class fd_outbuf : public std::streambuf {
  public:
    fd_outbuf(int fd, char *buffer, std::size_t size);
    bool failed() const { return failed_; }
    int error() const { return error_; } // the failed write's errno; EIO if it wrote nothing

  protected:
    int_type overflow(int_type c) override;
    int sync() override;

  private:
    bool drain();
    int fd_;
    bool failed_ = false;
    int error_ = 0;
};

#endif
