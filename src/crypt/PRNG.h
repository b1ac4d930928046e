#pragma once
// PRNG: the random pool of the crypto library, prepared for use by several
// threads and seeded from "prng.rnd" in the working directory (the settings
// directory), falling back to entropy asked from the current CryptUI.
//
// The pool itself sits behind RandomPool, so that a pool that cannot deliver
// can be stood in for; the default is the crypto library's generator, which
// also seeds itself from the operating system.

#include <cstddef>
#include <cstdint>

#include "i4min/string/i4_str.h"

// What PRNG needs of a random pool.
class RandomPool {
public:
    virtual ~RandomPool() = default;
    // Mixes the whole file into the pool; false when it cannot be read.
    virtual bool loadSeedFile(const char* path) = 0;
    // Writes a fresh seed file from the pool; false when that fails.
    virtual bool writeSeedFile(const char* path) = 0;
    // Fills the buffer; false when the pool cannot deliver.
    virtual bool bytes(void* buffer, size_t count) = 0;
};

// The crypto library's generator. The seed file is written through the
// safe-file path, 1024 bytes, readable by its owner only.
class LibraryRandomPool : public RandomPool {
public:
    static constexpr size_t kSeedFileBytes = 1024;
    bool loadSeedFile(const char* path) override;
    bool writeSeedFile(const char* path) override;
    bool bytes(void* buffer, size_t count) override;
};

class PRNG {
public:
    static constexpr const char* kSeedFile = "prng.rnd";
    static constexpr const char* kNoEntropyText =
        "The UI didn't provide enough entropy to start generating random numbers";
    static constexpr const char* kNoRandomText = "Can't generate good random numbers";

    // Initialises the crypto library. pool: not owned; null takes the
    // library's own generator. seedPath (copied): null takes "prng.rnd".
    explicit PRNG(RandomPool* pool = nullptr, const char* seedPath = nullptr);
    // Empties the calling thread's crypto error queue.
    virtual ~PRNG();
    PRNG(const PRNG&) = delete;
    PRNG& operator=(const PRNG&) = delete;

    // Loads the seed file; when the pool still cannot deliver a byte, asks
    // the current CryptUI for entropy (context passed on); when it still
    // cannot, prints the no-entropy text as an error line and raises i4_err
    // with it. True when the pool is seeded.
    bool seed(void* context);
    // Writes the seed file.
    bool save();
    // Whether the pool delivers one byte.
    bool isSeeded();
    // Fills the buffer; on failure asks the current CryptUI once and tries
    // again; a second failure prints "Can't generate good random numbers" as
    // an error line and raises i4_err with that text. Returns 0.
    int getBytes(void* context, void* buffer, size_t count);

private:
    RandomPool* pool_;
    i4_str seedPath_;
};
