// SPDX-License-Identifier: MIT
// The input side of crstrip-tree: a file read into a fixed buffer, as
// much as fits at once, so that a small file is seen whole before anything
// is written, and with every byte checked to be text (tree_kind.h): any
// other byte marks the file as not text and ends the input.
#ifndef CRSTRIP_TREE_TEXT_H
#define CRSTRIP_TREE_TEXT_H

#include <atomic>
#include <cstddef>
#include <streambuf>

class text_inbuf : public std::streambuf {
  public:
    // expected: the file's size, as fstat gave it. Once *stop is set, the
    // input fails with EINTR.
    text_inbuf(int fd, char *buffer, std::size_t size, unsigned long long expected,
               const std::atomic<int> *stop);
    bool failed() const { return failed_; } // a read failed; errno kept in error()
    int error() const { return error_; }
    bool not_text() const { return not_text_; } // the input ended at a byte text does not hold
    bool at_end() const { return at_end_; }     // every byte of the file has been read
    unsigned long long count() const { return count_; }
    const char *data() const { return gptr(); } // what is buffered and not yet taken
    std::size_t buffered() const { return static_cast<std::size_t>(egptr() - gptr()); }

  protected:
    int_type underflow() override;

  private:
    int fd_;
    char *buffer_;
    std::size_t size_;
    unsigned long long expected_;
    const std::atomic<int> *stop_;
    bool failed_ = false;
    int error_ = 0;
    bool not_text_ = false;
    bool at_end_ = false;
    unsigned long long count_ = 0;
};

#endif
