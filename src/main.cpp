// crstrip: turn MS-DOS text into UNIX text.
//
//   crstrip [<MS-DOS filename> [<UNIX filename>]]
//
// Reads the named file or standard input, writes the second named file or
// standard output. Each CR LF becomes LF and a final Ctrl-Z is dropped.

#include "convert.h"

#include <ext/stdio_filebuf.h>
#include <ext/stdio_sync_filebuf.h>

#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char usage_message[] = "crstrip usage:  crstrip [<MS-DOS filename> [<UNIX filename>]]";
const char same_file_message[] =
    "crstrip: Input and output files must have different names. Aborting.";
const char no_input_message[] = "crstrip: Unable to open input file, aborting.";
const char no_output_message[] = "crstrip: Unable to open output file, aborting.";
const char read_error_message[] = "crstrip: Error reading input, aborting.";
const char write_error_message[] = "crstrip: Error writing output, aborting.";

// Large buffers let the small passes share few, large system calls.
constexpr std::size_t io_buffer_size = 128 * 1024;

int report(const char *message, int status)
{
    std::cerr << message << std::endl;
    return status;
}

// Converting a regular file onto itself would empty it before it is read,
// or read what is appended to it forever.
bool same_regular_file(int in_fd, int out_fd)
{
    struct stat in_st, out_st;
    return fstat(in_fd, &in_st) == 0 && fstat(out_fd, &out_st) == 0 && S_ISREG(in_st.st_mode) &&
           in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
}

// Devices and FIFOs cannot be truncated, and need not be.
bool truncate_regular(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (!S_ISREG(st.st_mode) || ftruncate(fd, 0) == 0);
}

// Flushes and closes the output; false if a write, the flush or the close
// failed. Of standard output only the descriptor is closed: the C++ runtime
// still flushes the FILE at exit, with nothing left to write.
bool finish_output(FILE *out_file)
{
    const bool written = std::fflush(out_file) == 0 && !std::ferror(out_file);
    const bool closed =
        out_file == stdout ? close(STDOUT_FILENO) == 0 : std::fclose(out_file) == 0;
    return written && closed;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 1 || argc > 3)
        return report(usage_message, 0);
    if (argc == 3 && std::strcmp(argv[1], argv[2]) == 0)
        return report(same_file_message, 0);

    const int in_fd = argc >= 2 ? open(argv[1], O_RDONLY) : STDIN_FILENO;
    if (in_fd < 0)
        return report(no_input_message, 0);

    // The output is opened only now, so a missing input leaves it as it
    // was, and without O_TRUNC, so it is emptied only once it is known
    // not to be the input under another name.
    const int out_fd = argc == 3 ? open(argv[2], O_WRONLY | O_CREAT, 0664) : STDOUT_FILENO;
    if (out_fd < 0)
        return report(no_output_message, 0);
    if (same_regular_file(in_fd, out_fd))
        return report(same_file_message, 0);
    FILE *out_file = stdout;
    if (argc == 3 && (!truncate_regular(out_fd) || !(out_file = fdopen(out_fd, "wb"))))
        return report(no_output_message, 0);

    // The input goes through a file buffer, which records a failed read as
    // an error, not as the end of the input. The output goes through stdio,
    // whose buffer gathers the passes into large writes; a file buffer
    // would hand each pass straight to the system.
    __gnu_cxx::stdio_filebuf<char> in_buf(in_fd, std::ios::in | std::ios::binary, io_buffer_size);
    if (!in_buf.is_open()) // standard input was closed
        return report(read_error_message, 1);
    static char out_buffer[io_buffer_size];
    std::setvbuf(out_file, out_buffer, _IOFBF, io_buffer_size);
    __gnu_cxx::stdio_sync_filebuf<char> out_buf(out_file);
    std::istream in(&in_buf);
    std::ostream out(&out_buf);
    // Each pass's output then comes out before the next read waits.
    if (argc == 1)
        in.tie(&out);

    convert_stream(in, out);

    const bool read_failed = in.bad();
    const bool written = finish_output(out_file);
    if (read_failed)
        return report(read_error_message, 1);
    if (!written)
        return report(write_error_message, 1);
    return 0;
}
