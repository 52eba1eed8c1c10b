// SPDX-License-Identifier: MIT
#include "tree_check.h"

#include "convert.h"

#include "tree_fd.h"
#include "tree_kind.h"
#include "tree_messages.h"
#include "tree_platform.h"
#include "tree_trust.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char buffer[1 << 17];

// Whether the file of file_uid may have been moved into dir_fd by its
// owner; a directory that cannot be looked at is taken for one.
bool planted_here(int dir_fd, uid_t file_uid)
{
    struct stat dir;
    return fstat(dir_fd, &dir) != 0 || file_may_be_planted(dir.st_uid, file_uid);
}

} // namespace

check_result check_file(int dir_fd, const char *base, const std::atomic<int> *stop,
                        tree_outcome *failure)
{
    // Non-blocking: a FIFO put in its place meanwhile does not hang the run.
    // A check changes nothing, not even when the file was last read.
    const owned_fd file(
        open_unnoticed<O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC>(dir_fd, base));
    const int fd = file.get();
    if (fd < 0) {
        *failure = tree_outcome{tree_failed, errno, msg_cannot_open};
        return check_failed;
    }
    struct stat st;
    check_result result = check_clean;
    if (fstat(fd, &st) != 0) {
        *failure = tree_outcome{tree_failed, errno, msg_cannot_open};
        result = check_failed;
    } else if (!S_ISREG(st.st_mode)) {
        *failure = tree_outcome{tree_failed, 0, msg_not_regular};
        result = check_failed;
    } else if (!trusted_user(st.st_uid) && planted_here(dir_fd, st.st_uid)) {
        *failure = tree_outcome{tree_failed, 0, msg_planted};
        result = check_failed;
    }
    // Read to the end, as a byte that is not text anywhere leaves the file
    // as it is; the last byte tells whether a final SUB goes.
    bool cr_before = false;
    char last = 0;
    unsigned long long count = 0;
    while (result == check_clean || result == check_needs) {
        if (*stop) {
            *failure = tree_outcome{tree_failed, EINTR, msg_cannot_read};
            result = check_failed;
            break;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *failure = tree_outcome{tree_failed, errno, msg_cannot_read};
            result = check_failed;
        } else if (n == 0) {
            break;
        } else if (!bytes_are_text(buffer, static_cast<std::size_t>(n))) {
            result = check_not_text;
        } else {
            const std::size_t size = static_cast<std::size_t>(n);
            // A CR LF may be cut between two reads.
            if (result == check_clean &&
                ((cr_before && buffer[0] == '\n') || holds_cr_lf(buffer, size)))
                result = check_needs;
            last = buffer[size - 1];
            cr_before = last == '\r';
            count += size;
            // A short read that brings the file's size is its end: no read
            // is spent to see it.
            if (size < sizeof buffer && count == static_cast<unsigned long long>(st.st_size))
                break;
        }
    }
    // The last byte alone decides a final SUB.
    if (result == check_clean && text_needs_change(&last, 1))
        result = check_needs;
    return result;
}
