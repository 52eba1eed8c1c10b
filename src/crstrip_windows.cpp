// SPDX-License-Identifier: MIT
// crstrip for Windows: the command line, the files and the messages of
// crstrip.cpp, on handles. The names come as UTF-16, as the user typed
// them, whatever the code page, and are opened with the wide calls.
//
//   crstrip [<MS-DOS filename> [<UNIX filename>]]

#include "convert.h"
#include "crstrip_messages.h"
#include "handle_streambuf_windows.h"

#include <atomic>
#include <cstring>
#include <cwchar>
#include <istream>
#include <ostream>

#include <windows.h>

namespace {

// Large buffers let the small passes share few, large system calls.
constexpr std::size_t io_buffer_size = 128 * 1024;

// The line goes out in one write, so that the messages of runs sharing
// one standard error never interleave. It ends as a line of text does
// on Windows.
int report(std::ostream &err, const char *message, int status)
{
    err << message << "\r\n";
    err.flush();
    return status;
}

// A standard handle, or null for one the process was not given (or was
// given closed): reading or writing it then fails, as a closed descriptor
// does on POSIX systems. No file crstrip opens can take its place, so
// nothing stands in for it.
HANDLE standard_handle(DWORD which)
{
    HANDLE handle = GetStdHandle(which);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

bool is_disk(HANDLE handle)
{
    return handle && GetFileType(handle) == FILE_TYPE_DISK;
}

// Which file a handle reaches, whatever name opened it (a hard link, a
// short or differently cased name, a \\?\ path, a junction on the way):
// its volume's serial number and its ID there. The 128-bit ID where the
// system gives it (ReFS IDs are not unique in 64 bits), else the 64-bit
// index.
struct file_identity {
    ULONGLONG volume = 0;
    unsigned char id[16] = {};
};

bool identify(HANDLE handle, file_identity &identity)
{
    FILE_ID_INFO info;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &info, sizeof info)) {
        identity.volume = info.VolumeSerialNumber;
        static_assert(sizeof identity.id == sizeof info.FileId.Identifier, "a 128-bit file ID");
        std::memcpy(identity.id, info.FileId.Identifier, sizeof identity.id);
        return true;
    }
    BY_HANDLE_FILE_INFORMATION old;
    if (!GetFileInformationByHandle(handle, &old))
        return false;
    identity.volume = old.dwVolumeSerialNumber;
    const ULONGLONG index = static_cast<ULONGLONG>(old.nFileIndexHigh) << 32 | old.nFileIndexLow;
    std::memcpy(identity.id, &index, sizeof index);
    return true;
}

bool same_file(const file_identity &a, const file_identity &b)
{
    return a.volume == b.volume && std::memcmp(a.id, b.id, sizeof a.id) == 0;
}

// Converting a file onto itself would empty it before it is read, or
// read what is appended to it forever. Null if out may take the
// conversion of the input, a file (in_disk) of identity in_id; else the
// message of the refusal.
const char *refusal(bool in_disk, const file_identity &in_id, HANDLE out)
{
    if (!in_disk || !is_disk(out))
        return nullptr;
    file_identity out_id;
    if (!identify(out, out_id))
        return no_output_message;
    return same_file(in_id, out_id) ? same_file_message : nullptr;
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Shared with every other use, so that an output that is the input by
// another name opens too, and is then refused by its identity. A
// directory opens as well (FILE_FLAG_BACKUP_SEMANTICS), and fails at its
// first read, as it does on POSIX systems.
HANDLE open_input(const wchar_t *name)
{
    HANDLE handle = CreateFileW(name, GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
}

// An existing output is opened as it is, not emptied yet: it may be the
// input by another name. A missing one is created at once, so that a name
// that cannot be created is refused before any input is read, and with
// CREATE_NEW, so that crstrip knows the file is its own to take away again
// if the run ends before it was written to; with DELETE access for that,
// and shared with readers only, so that no other process writes to it
// meanwhile. It gets the attributes of a new file (not read-only) and the
// permissions its directory gives new files.
HANDLE open_output(const wchar_t *name, bool &created)
{
    for (int tries = 0; tries < 2; ++tries) {
        HANDLE handle = CreateFileW(name, GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND)
            return handle == INVALID_HANDLE_VALUE ? nullptr : handle;
        handle = CreateFileW(name, GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) {
            created = handle != INVALID_HANDLE_VALUE;
            return created ? handle : nullptr;
        }
    }
    return nullptr;
}

// Takes away the output crstrip created, through its handle: it goes
// when the handle is closed, whatever has been done to its name.
void remove_created(HANDLE out)
{
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(out, FileDispositionInfo, &disposition, sizeof disposition);
}

// Only a file holding bytes is emptied: a device, a pipe or the console
// cannot be, and need not be.
bool empty_output(HANDLE out)
{
    if (!is_disk(out))
        return true;
    LARGE_INTEGER size;
    if (!GetFileSizeEx(out, &size))
        return false;
    FILE_END_OF_FILE_INFO end{};
    return size.QuadPart == 0 ||
           SetFileInformationByHandle(out, FileEndOfFileInfo, &end, sizeof end) != 0;
}

// On the first console control event (Ctrl-C, Ctrl-Break, the console
// closed) the input ends where it stands: what has been read is converted
// and written as at a real end of input, and then the run ends with the
// status a Ctrl-C gives. The system runs the handler in a thread of its
// own; it cancels the read the main thread is in, or is about to start,
// for as long as the grace time lasts, and then ends the run, as it does
// at once on a second event: an output that has not taken the rest by
// then ends it too. An output crstrip created is taken away then if the
// first read has not ended (a read that cannot be cancelled): nothing was
// read, nothing is lost. A Ctrl-C that the process was started to ignore
// stays ignored: the system then calls no handler for it.
constexpr DWORD interrupt_grace_ms = 2000;
constexpr DWORD interrupt_poll_ms = 10;
std::atomic<bool> interrupted{false};
std::atomic<handle_inbuf *> interrupted_input{nullptr};
std::atomic<HANDLE> unread_output{nullptr};

BOOL WINAPI on_interrupt(DWORD)
{
    if (!interrupted.exchange(true))
        for (DWORD waited = 0; waited < interrupt_grace_ms; waited += interrupt_poll_ms) {
            if (handle_inbuf *in = interrupted_input.load())
                in->cancel_read();
            Sleep(interrupt_poll_ms);
        }
    if (HANDLE out = unread_output.load())
        remove_created(out);
    TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    return TRUE;
}

// The status to end with, unless an interrupt came: then the run ends
// with a Ctrl-C's status, as a caller would see it without the handler.
int finish(int status)
{
    if (interrupted.load())
        ExitProcess(STATUS_CONTROL_C_EXIT);
    return status;
}

} // namespace

int wmain(int argc, wchar_t *argv[])
{
    static char err_buffer[256];
    handle_outbuf err_buf(standard_handle(STD_ERROR_HANDLE), err_buffer, sizeof err_buffer);
    std::ostream err(&err_buf);

    if (argc < 1 || argc > 3)
        return report(err, usage_message, 0);
    if (argc == 3 && std::wcscmp(argv[1], argv[2]) == 0)
        return report(err, same_file_message, 0);

    HANDLE in_handle = standard_handle(STD_INPUT_HANDLE);
    if (argc >= 2 && !(in_handle = open_input(argv[1])))
        return report(err, no_input_message, 0);
    const bool in_disk = is_disk(in_handle);
    file_identity in_id;
    if (in_disk && !identify(in_handle, in_id))
        return report(err, no_input_message, 0);

    // Static, as an interrupt's thread may use the input to the very end,
    // and the input refers to the output.
    static char in_buffer[io_buffer_size];
    static handle_inbuf in_buf(in_handle, in_buffer, sizeof in_buffer);
    in_buf.stop_when(&interrupted);
    std::istream in(&in_buf);
    // From here an interrupt leaves no file it would otherwise have
    // created or changed.
    interrupted_input = &in_buf;
    SetConsoleCtrlHandler(on_interrupt, TRUE);

    // The output is opened only once the input has opened, so a missing
    // input leaves it as it was. A file crstrip has just created cannot be
    // the input.
    HANDLE out_handle = standard_handle(STD_OUTPUT_HANDLE);
    bool created = false;
    if (argc == 3 && !(out_handle = open_output(argv[2], created)))
        return interrupted ? finish(0) : report(err, no_output_message, 0);
    const char *message = created ? nullptr : refusal(in_disk, in_id, out_handle);
    if (message)
        return finish(report(err, message, 0));
    if (created)
        unread_output = out_handle;

    // Everything that can fail before converting has been done, and the
    // first read too, so an input that cannot be read (a directory) leaves
    // an existing output as it was, and a missing one still missing: only
    // now is an existing output emptied. An interrupt before anything was
    // read leaves it as it was too: nothing read, nothing lost.
    const bool nothing_read =
        in.peek() == std::char_traits<char>::eof() && (in_buf.failed() || interrupted);
    unread_output = nullptr;
    if (created && nothing_read)
        remove_created(out_handle);
    if (nothing_read)
        return finish(in_buf.failed() ? report(err, read_error_message, 1) : 0);
    if (argc == 3 && !created && !empty_output(out_handle))
        return finish(report(err, no_output_message, 0));

    static char out_buffer[io_buffer_size];
    static handle_outbuf out_buf(out_handle, out_buffer, sizeof out_buffer);
    std::ostream out(&out_buf);
    // What is converted goes out before crstrip waits for more input,
    // from anything but a file: a pipe, the console, a device.
    if (!in_disk)
        in_buf.flush_before_reading(&out_buf);

    convert_stream(in, out);

    // A missing standard output that was never written to has nothing to report.
    const bool written = out_buf.pubsync() == 0 && (argc < 3 || CloseHandle(out_handle));
    if (in_buf.failed())
        return finish(report(err, read_error_message, 1));
    if (!written)
        return finish(report(err, write_error_message, 1));
    return finish(0);
}
