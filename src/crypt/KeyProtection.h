#pragma once
// Pass-phrase protection of a private exponent.
//
// The key of the cipher is a digest chain: starting from 20 zero bytes,
// `rounds` times digest := SHA-1(digest | pass phrase | salt's 32 bytes). The
// final 20 bytes key Blowfish in 64-bit cipher feedback mode (zero initial
// vector, offset 0), which transforms the field.
//
// The field of a key whose modulus has M bytes is M + 7 bytes: the exponent
// right-aligned (big-endian, leading zeros) in the first M bytes, then the
// check text "worked" and a zero byte.
//
// The round count is measured once per process: the number of chain steps
// over a fixed pass phrase that complete within one second.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace keyprotect {

constexpr size_t kSaltBytes = 32;          // 256 bits, top bit set
constexpr size_t kDigestBytes = 20;        // SHA-1, the Blowfish key
constexpr char kCheckText[] = "worked";    // with its zero byte
constexpr size_t kCheckBytes = sizeof kCheckText;  // 7
constexpr const char* kCalibrationPhrase = "quietlymarblehorses";
constexpr int64_t kCalibrationMs = 999;    // the loop stops past this
// Counts above this, read from a key file, are refused as damaged.
constexpr uint32_t kDefaultMaxRounds = 1u << 28;

// A fresh salt from the crypto library's generator: 32 bytes, top bit set.
// Empty when the generator fails.
std::vector<uint8_t> makeSalt();

// Whether the big-endian bytes form a number of exactly 256 bits.
bool isFullSalt(const std::vector<uint8_t>& salt);

// Transforms `length` bytes of `in` into `out` (same size). False when the
// pass phrase is empty or null, the salt is not exactly 256 bits, or the
// cipher fails. The derived key is wiped before returning.
bool protect(bool encrypt, const uint8_t* in, size_t length, const char* passPhrase,
             const std::vector<uint8_t>& salt, uint32_t rounds, uint8_t* out);

// The number of chain steps over kCalibrationPhrase that finish while no more
// than 999 ms have passed on the clock (ms readings); at least 1.
uint32_t measureRounds(const std::function<int64_t()>& nowMs);

// The process's round count, measured on first use.
uint32_t processRounds();
// Replaces the clock of the process measurement; only takes effect before
// processRounds has first run. Null restores the steady clock.
void setRoundsClock(std::function<int64_t()> nowMs);

// The largest round count accepted from a key file.
uint32_t maxRounds();
void setMaxRounds(uint32_t limit);

}  // namespace keyprotect
