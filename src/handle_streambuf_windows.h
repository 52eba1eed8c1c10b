// SPDX-License-Identifier: MIT
// Stream buffers over a Windows handle, as fd_streambuf.h's are over a
// descriptor: a fixed buffer the caller provides, nothing allocated or
// thrown, bytes as they are (no CR LF or Ctrl-Z handling of a C runtime),
// and a failed call remembered instead of being taken for the end.
#ifndef CRSTRIP_HANDLE_STREAMBUF_WINDOWS_H
#define CRSTRIP_HANDLE_STREAMBUF_WINDOWS_H

#include <atomic>
#include <cstddef>
#include <streambuf>

#include <windows.h>

// Reads the handle into the buffer; a null handle (no standard input)
// fails as a closed one would. A read error ends the input as its end
// would, so that every byte read before it still reaches the reader;
// failed() tells the two apart. With flush_first set, that stream is
// flushed before each read. Once *stop is set, the input ends at the
// next read, or at once in one that cancel_read() cancels from another
// thread. It has no destructor: that thread may use it to the very end
// of the process, which frees what it holds.
class handle_inbuf : public std::streambuf {
  public:
    handle_inbuf(HANDLE handle, char *buffer, std::size_t size);
    handle_inbuf(const handle_inbuf &) = delete;
    handle_inbuf &operator=(const handle_inbuf &) = delete;
    bool failed() const { return failed_; }
    void flush_before_reading(std::streambuf *flush_first) { flush_first_ = flush_first; }
    void stop_when(const std::atomic<bool> *stop) { stop_ = stop; }
    void cancel_read();

  protected:
    int_type underflow() override;

  private:
    bool start_reading();
    HANDLE handle_;
    char *buffer_;
    DWORD size_;
    std::streambuf *flush_first_ = nullptr;
    const std::atomic<bool> *stop_ = nullptr;
    bool failed_ = false;
    // The reading thread, and whether it is in ReadFile: cancel_read()
    // cancels only a read, never a write of that thread.
    HANDLE reader_ = nullptr;
    bool reading_ = false;
    CRITICAL_SECTION lock_;
};

// Gathers writes in the buffer and hands them to the handle when it is
// full or on a flush. After a failed write it accepts nothing more.
class handle_outbuf : public std::streambuf {
  public:
    handle_outbuf(HANDLE handle, char *buffer, std::size_t size);
    bool failed() const { return failed_; }

  protected:
    int_type overflow(int_type c) override;
    int sync() override;

  private:
    bool drain();
    HANDLE handle_;
    bool failed_ = false;
};

#endif
