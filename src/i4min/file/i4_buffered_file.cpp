/*
 * Puts one memory window in front of another stream and uses it either for bytes read ahead or for
 * bytes waiting to be written, with a flag telling which. Seeking only moves the position; the
 * next read or write compares it with the window and refills or writes out as needed.
 */
#include "i4min/file/i4_buffered_file.h"

#include <cstring>

#include "i4min/memory/i4_memory.h"

i4_buffered_file_class::i4_buffered_file_class(i4_file* underlying, int64_t bufferSize, int64_t startPosition)
    : file_(underlying),
      bufSize_(bufferSize > 0 ? bufferSize : 1),
      winStart_(startPosition > 0 ? startPosition : 0),
      winEnd_(winStart_),
      pos_(winStart_)
{
    buf_ = static_cast<uint8_t*>(i4_realloc(nullptr, static_cast<size_t>(bufSize_)));
}

i4_buffered_file_class::~i4_buffered_file_class()
{
    // Must come before the delete, because the pending bytes go out through the underlying file.
    writePending();
    delete file_;
    i4_free(buf_);
}

bool i4_buffered_file_class::writePending()
{
    if (!writing_ || winEnd_ == winStart_) return true;
    int64_t n = winEnd_ - winStart_;
    // Forgotten before the attempt, since even a write that falls short may have changed the
    // file's size.
    knownSize_ = -1;
    bool ok = file_ && file_->seek(winStart_) == winStart_ && file_->write(buf_, n) == n;
    winStart_ = winEnd_;
    return ok;
}

void i4_buffered_file_class::flush()
{
    writePending();
    if (file_) file_->flush();
}

int64_t i4_buffered_file_class::read(void* buffer, int64_t n)
{
    if (!buffer || n <= 0 || !file_) return 0;
    if (writing_) {
        writePending();
        writing_ = false;
        winStart_ = winEnd_ = pos_;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    int64_t done = 0;
    while (done < n) {
        if (pos_ >= winStart_ && pos_ < winEnd_) {
            int64_t take = winEnd_ - pos_;
            if (take > n - done) take = n - done;
            std::memcpy(out + done, buf_ + (pos_ - winStart_), static_cast<size_t>(take));
            done += take;
            pos_ += take;
            continue;
        }
        // Refill the window at the position.
        winStart_ = winEnd_ = pos_;
        // With a 4-byte window, reading 6 bytes from 0 loads 0 to 4, copies 4, loads 4 to 8 and
        // copies 2; the next 2 bytes then come from memory.
        if (file_->seek(pos_) != pos_) break;
        int64_t r = file_->read(buf_, bufSize_);
        if (r <= 0) break;
        winEnd_ = winStart_ + r;
    }
    return done;
}

int64_t i4_buffered_file_class::write(const void* buffer, int64_t n)
{
    if (!buffer || n <= 0 || !file_) return 0;
    if (!writing_) {
        writing_ = true;
        // Drops the bytes read ahead, which would otherwise be taken for pending ones and written
        // back.
        winStart_ = winEnd_ = pos_;
    }
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    int64_t done = 0;
    while (done < n) {
        // Pending bytes are one run ending at the position.
        if (pos_ != winEnd_) {
            // A seek since the last write lands here: the old run goes out at its own place before
            // a new one starts.
            if (!writePending()) return -1;
            winStart_ = winEnd_ = pos_;
        }
        int64_t room = bufSize_ - (winEnd_ - winStart_);
        int64_t take = room < n - done ? room : n - done;
        std::memcpy(buf_ + (winEnd_ - winStart_), in + done, static_cast<size_t>(take));
        winEnd_ += take;
        pos_ += take;
        done += take;
        // With a 4-byte window, writing 10 bytes at 0 sends out two full windows and leaves bytes
        // 8 and 9 pending.
        if (winEnd_ - winStart_ == bufSize_ && !writePending()) return -1;
    }
    return done;
}

int64_t i4_buffered_file_class::size()
{
    if (!file_) return 0;
    // Pending bytes may extend the file, so they go out before its size is asked.
    writePending();
    if (knownSize_ < 0) knownSize_ = file_->size();
    return knownSize_;
}
