#pragma once
// SourceBlame: who sent the bytes that failed verification. For each crumb
// not yet verified it keeps how many of its bytes each source wrote; when the
// crumb (or the part around it) fails its hash those sources are charged
// their share of the failure, and when it verifies they are credited. A
// source whose failed data is past a few crumbs' worth and outweighs what it
// got verified is bad for the download.
//
// Charges from crumb hashes (which come from a peer and nothing checks) only
// count towards a source being bad once some crumb has matched its crumb
// hash; part hashes are checked against the file hash and always count.
//
// A failure shared by several sources is charged to each in proportion to
// its bytes; when one of them is found bad, what the others were charged for
// the failures it shared with them is forgiven.
//
// Sources are told apart by an opaque key (the download's source object);
// the ledger never reaches through it. Thread-safe: the partial file reports
// failures from the hasher and completion threads too.

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

class SourceBlame {
public:
    using Key = const void*;
    // Crumbs' worth of failed data before a source can be bad.
    static constexpr double kBadAfter = 3.0;
    // A failed crumb outweighs this many verified ones.
    static constexpr double kVerifiedPerFailed = 4.0;

    struct Standing {
        double failedByCrumb = 0.0;  // shares of crumbs that failed their crumb hash
        double failedByPart = 0.0;   // shares of parts that failed their part hash
        double verified = 0.0;       // shares of crumbs that verified
        uint32_t failures = 0;       // checks failed with its bytes in them
    };

    // source wrote bytes of crumb c that were still missing.
    void wrote(Key source, uint32_t crumb, uint64_t bytes);
    // Crumb c failed its crumb hash; trusted: some crumb of the file has
    // matched its crumb hash. The writers are charged and forgotten. Answers
    // whether the failure may be the hash's fault: nobody is known to have
    // written the crumb, the hashes are not yet trusted, or no writer's
    // failed data outweighed its verified data before this failure.
    bool crumbFailed(uint32_t crumb, bool trusted);
    // Crumbs [first, end) (a part) failed their part hash: the writers of
    // their bytes share one failure.
    void partFailed(uint32_t first, uint32_t end);
    // Crumb c verified: its writers are credited.
    void crumbVerified(uint32_t crumb);
    // Crumb c's bytes went back to missing without a verdict: forgotten.
    void crumbReopened(uint32_t crumb);
    // The crumb hashes proved wrong: what they charged is forgiven and they
    // are no longer trusted.
    void crumbHashesDropped();
    // The source is gone from the download.
    void forget(Key source);
    // The bad source whose failed data most outweighs its verified data; null
    // when none is bad.
    Key worst() const;
    // The source is dropped as bad: the failures it shared are forgiven its
    // co-writers, and it is forgotten.
    void dropped(Key source);
    Standing standing(Key source) const;
    // Whether any charge came since the last call.
    bool takeCharged();

private:
    struct Writer {
        Key source;
        uint64_t bytes;
    };
    struct Record {
        Standing standing;
        // What this source was charged for failures shared with another
        // (by crumb hash, by part hash).
        std::map<Key, std::pair<double, double>> sharedWith;
    };

    // Charges the writers of the crumbs' bytes one failure between them.
    void charge(const std::vector<Writer>& writers, bool byCrumb);
    double failed(const Standing& s) const;
    bool isBad(const Standing& s) const;
    // The writers of the crumbs [first, end), their bytes summed per source;
    // the crumbs are forgotten.
    std::vector<Writer> takeWriters(uint32_t first, uint32_t end);

    mutable std::mutex mutex_;
    std::unordered_map<uint32_t, std::vector<Writer>> crumbs_;
    std::unordered_map<Key, Record> records_;
    bool trusted_ = false;
    bool charged_ = false;
};
