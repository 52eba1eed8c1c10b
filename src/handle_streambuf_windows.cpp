// SPDX-License-Identifier: MIT
#include "handle_streambuf_windows.h"

namespace {

// One ReadFile or WriteFile takes a DWORD count.
DWORD call_size(std::size_t size)
{
    constexpr std::size_t most = 1u << 30;
    return static_cast<DWORD>(size < most ? size : most);
}

} // namespace

handle_inbuf::handle_inbuf(HANDLE handle, char *buffer, std::size_t size)
    : handle_(handle), buffer_(buffer), size_(call_size(size))
{
    InitializeCriticalSection(&lock_);
    // GetCurrentThread() stands for whichever thread uses it: cancel_read
    // needs this one's own handle. Without it a read is not cancelled, and
    // waits.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &reader_,
                         THREAD_TERMINATE, FALSE, 0))
        reader_ = nullptr;
}

// False, and no read, once the input is to stop.
bool handle_inbuf::start_reading()
{
    EnterCriticalSection(&lock_);
    reading_ = !(stop_ && stop_->load());
    const bool reading = reading_;
    LeaveCriticalSection(&lock_);
    return reading;
}

void handle_inbuf::cancel_read()
{
    EnterCriticalSection(&lock_);
    if (reading_ && reader_)
        CancelSynchronousIo(reader_);
    LeaveCriticalSection(&lock_);
}

handle_inbuf::int_type handle_inbuf::underflow()
{
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (failed_)
        return traits_type::eof();
    // Whatever is converted goes out before we wait for more input; a
    // failure there is the output's to report.
    if (flush_first_)
        flush_first_->pubsync();
    if (!start_reading())
        return traits_type::eof();
    DWORD n = 0;
    const bool read = ReadFile(handle_, buffer_, size_, &n, nullptr) != 0;
    const DWORD error = read ? ERROR_SUCCESS : GetLastError();
    EnterCriticalSection(&lock_);
    reading_ = false;
    LeaveCriticalSection(&lock_);
    // Nothing read is the end, as the C runtime takes it: of a file, of a
    // pipe message, of typed input (Ctrl-Z at the start of a line). A pipe
    // whose writer has gone is at its end too, and so is a cancelled read:
    // only an interrupt cancels one, cancel_read() or Ctrl-C at the
    // console, whose handler may not have run yet.
    if (read && n > 0) {
        setg(buffer_, buffer_, buffer_ + n);
        return traits_type::to_int_type(*gptr());
    }
    if (!read && error != ERROR_BROKEN_PIPE && error != ERROR_OPERATION_ABORTED)
        failed_ = true;
    return traits_type::eof();
}

handle_outbuf::handle_outbuf(HANDLE handle, char *buffer, std::size_t size) : handle_(handle)
{
    setp(buffer, buffer + size);
}

// Writes out the buffer, all of it or until a write fails. A write that
// makes no progress has failed too. After a failure the buffer takes no
// more bytes, so the next write fails at once and the writer stops.
bool handle_outbuf::drain()
{
    const char *p = pbase();
    while (!failed_ && p < pptr()) {
        const DWORD size = call_size(static_cast<std::size_t>(pptr() - p));
        DWORD n = 0;
        if (WriteFile(handle_, p, size, &n, nullptr) && n > 0)
            p += n;
        else
            failed_ = true;
    }
    setp(pbase(), failed_ ? pbase() : epptr());
    return !failed_;
}

handle_outbuf::int_type handle_outbuf::overflow(int_type c)
{
    if (!drain())
        return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

int handle_outbuf::sync()
{
    return drain() ? 0 : -1;
}
