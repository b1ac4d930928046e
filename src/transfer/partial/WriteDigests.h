#pragma once
// WriteDigests: the MD4 digests of a partial file's crumbs and parts, taken
// from the bytes as they are written so that verification need not read them
// back from the disk.
//
// Each part has at most one running stream: the bytes written from the part's
// start on without a hole feed a part digest and the digest of the crumb they
// fall in, both in one interleaved pass (crumb and part boundaries are
// multiples of 64 bytes from the file's start). When the stream passes the end
// of a crumb, or of its part, that digest is kept until verification takes it.
//
// Bytes written out of order (several sources fill one part, each a crumb at
// a time) feed a stream of their crumb's own: the bytes written from the
// crumb's start on without a hole, outside the part's stream. A crumb whose
// bytes come in any other order, and a part not written from its start in
// order, are left to verification, which continues a stream from the disk
// where it stopped, or hashes the range from the disk whole. Bytes written again where digests were taken already (a range
// reopened and filled anew) drop what was taken from the old bytes: every
// digest handed out is that of the bytes the file holds.

#include <cstdint>
#include <unordered_map>

#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"

class WriteDigests {
public:
    // Forgets everything; a file of size bytes follows.
    void reset(uint64_t size);

    // Bytes [start, start + length) of one part were written from data.
    void wrote(const unsigned char* data, uint64_t start, uint64_t length);
    // The bytes of [start, end) are about to change: every stream and kept
    // digest that covers any of them is dropped.
    void forget(uint64_t start, uint64_t end);

    // Takes the kept digest of the crumb (of the part); false when none is
    // kept.
    bool takeCrumb(uint32_t crumb, Hash128& out);
    bool takePart(uint32_t part, Hash128& out);
    // A running digest to finish from the disk: the crumb's (the part's)
    // digest over its bytes before `from`, when a stream stands inside it
    // past its start. False otherwise.
    bool resumeCrumb(uint32_t crumb, MD4Context& digest, uint64_t& from) const;
    bool resumePart(uint32_t part, MD4Context& digest, uint64_t& from) const;

    // How many streams run and digests are kept (for tests).
    size_t streamCount() const { return streams_.size() + crumbStreams_.size(); }
    size_t keptCount() const { return crumbs_.size() + parts_.size(); }

private:
    struct Stream {
        uint64_t position = 0;  // the next byte the stream takes
        MD4Context part;
        MD4Context crumb;
    };

    struct CrumbStream {
        uint64_t position = 0;
        MD4Context digest;
    };

    uint64_t partEnd(uint32_t part) const;
    uint64_t crumbEnd(uint32_t crumb) const;
    // Drops the kept digests of the crumbs that overlap [start, end) (inside
    // one part) and the part's own.
    void dropKept(uint32_t part, uint64_t start, uint64_t end);
    // Drops the crumb streams that took bytes of [start, end).
    void dropCrumbStreams(uint64_t start, uint64_t end);
    // Feeds [start, end) (inside one part, not its stream's next bytes) to
    // the streams of the crumbs it covers.
    void feedCrumbs(const unsigned char* data, uint64_t start, uint64_t end);

    uint64_t size_ = 0;
    std::unordered_map<uint32_t, Stream> streams_;  // by part
    std::unordered_map<uint32_t, CrumbStream> crumbStreams_;  // by crumb
    std::unordered_map<uint32_t, Hash128> crumbs_;  // kept, by crumb
    std::unordered_map<uint32_t, Hash128> parts_;   // kept, by part
};
