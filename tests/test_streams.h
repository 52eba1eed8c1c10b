// SPDX-License-Identifier: MIT
// In-memory streams for exercising convert_stream: input cut into reads of
// chosen sizes that can fail part way, and output that can refuse writes.
#ifndef CRSTRIP_TEST_STREAMS_H
#define CRSTRIP_TEST_STREAMS_H

#include <algorithm>
#include <cstddef>
#include <ios>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

// The conversion as a one-line model: drop each CR before an LF and a
// final SUB.
inline std::string reference_convert(const std::string &s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') &&
            !(s[i] == '\x1a' && i + 1 == s.size()))
            out += s[i];
    return out;
}

// Hands out its bytes a chunk at a time, the chunk sizes taken in turn
// from `chunks` (0 taken as 1). With fail_at set, reading that byte offset
// throws, which an istream records as badbit: a read error.
class chunked_input : public std::streambuf {
  public:
    static constexpr std::size_t never = static_cast<std::size_t>(-1);

    chunked_input(std::string data, std::vector<std::size_t> chunks, std::size_t fail_at = never)
        : data_(std::move(data)), chunks_(std::move(chunks)), fail_at_(fail_at)
    {
    }
    // Bytes the reader has taken so far.
    std::size_t consumed() const { return pos_ - static_cast<std::size_t>(egptr() - gptr()); }

  protected:
    int_type underflow() override
    {
        if (pos_ == fail_at_)
            throw std::ios_base::failure("injected read error");
        if (pos_ == data_.size())
            return traits_type::eof();
        std::size_t size = chunks_.empty() ? data_.size() : chunks_[next_++ % chunks_.size()];
        size = std::max<std::size_t>(size, 1);
        size = std::min(size, data_.size() - pos_);
        if (fail_at_ != never && pos_ < fail_at_)
            size = std::min(size, fail_at_ - pos_);
        char *begin = &data_[pos_];
        setg(begin, begin, begin + size);
        pos_ += size;
        return traits_type::to_int_type(*begin);
    }

  private:
    std::string data_;
    std::vector<std::size_t> chunks_;
    std::size_t fail_at_;
    std::size_t next_ = 0;
    std::size_t pos_ = 0;
};

// Records every block write; after `capacity` bytes it accepts no more,
// as a full disk does. With `source` given, it also records, for each
// write, how many bytes the reader had taken from that input by then.
class recording_output : public std::streambuf {
  public:
    explicit recording_output(std::size_t capacity = static_cast<std::size_t>(-1),
                              const chunked_input *source = nullptr)
        : capacity_(capacity), source_(source)
    {
    }
    std::string data;
    std::vector<std::streamsize> writes;
    std::vector<std::size_t> read_before_write;

  protected:
    std::streamsize xsputn(const char *s, std::streamsize n) override
    {
        writes.push_back(n);
        if (source_)
            read_before_write.push_back(source_->consumed());
        const std::size_t room = capacity_ - data.size();
        const std::size_t taken = std::min(static_cast<std::size_t>(n), room);
        data.append(s, taken);
        return static_cast<std::streamsize>(taken);
    }
    int_type overflow(int_type c) override
    {
        char ch = traits_type::to_char_type(c);
        return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
    }

  private:
    std::size_t capacity_;
    const chunked_input *source_;
};

#endif
