// The part hasher: a job's digest is the MD4 of the part's bytes in the file
// wherever the part sits in it and whatever the job's digest had taken
// already; jobs that cannot read their range fail; write-back jobs give no
// result; stop() drops what is queued.

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "TempDir.h"
#include "core/hash/FileHash.h"
#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"
#include "transfer/partial/PartHasher.h"

namespace {

std::vector<unsigned char> randomBytes(size_t n, uint32_t seed) {
    std::vector<unsigned char> bytes(n);
    std::mt19937 rng(seed);
    for (auto& b : bytes) b = static_cast<unsigned char>(rng());
    return bytes;
}

void writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);
}

Hash128 md4Of(const unsigned char* data, size_t n) {
    Hash128 out;
    md4HashBuffer(out, data, n);
    return out;
}

// A job for the absolute range [start, end) of a file holding the absolute
// bytes from fileBase on; the digest has taken [start, from) from memory.
PartHashJob jobFor(const std::string& path, const std::vector<unsigned char>& all, uint64_t fileBase,
                   uint64_t start, uint64_t end, uint64_t from) {
    PartHashJob job;
    job.path = path;
    job.fileBase = fileBase;
    job.start = start;
    job.end = end;
    job.from = from;
    md4Begin(job.running);
    md4Update(job.running, all.data() + start, static_cast<size_t>(from - start));
    return job;
}

}  // namespace

TEST(PartHasher, DigestIsThePartsBytesWhereverThePartSitsAndWhateverWasTaken) {
    TempDir dir;
    const uint64_t size = 2 * kPartSize + 123'457;
    const auto all = randomBytes(size, 5);
    // One file holding everything (a plain partial file) and one holding
    // the last part only (a part file, its byte 0 at the part's start).
    const std::string whole = dir.path() + "/whole", tail = dir.path() + "/tail";
    writeFile(whole, all);
    writeFile(tail, std::vector<unsigned char>(all.begin() + 2 * kPartSize, all.end()));
    struct Case {
        const char* name;
        bool ownFile;
        uint64_t start, end, from;
    } cases[] = {
        {"first part, fresh", false, 0, kPartSize, 0},
        {"middle part, half taken", false, kPartSize, 2 * kPartSize, kPartSize + 4'000'001},
        {"middle part, all taken", false, kPartSize, 2 * kPartSize, 2 * kPartSize},
        {"short last part in the whole file", false, 2 * kPartSize, size, 2 * kPartSize + 63},
        {"short last part in its own file, fresh", true, 2 * kPartSize, size, 2 * kPartSize},
        {"short last part in its own file, taken", true, 2 * kPartSize, size, size - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PartHashJob job = jobFor(c.ownFile ? tail : whole, all, c.ownFile ? 2 * kPartSize : 0, c.start, c.end,
                                       c.from);
        const PartHashResult result = PartHasher::run(job, true);
        ASSERT_TRUE(result.ok);
        EXPECT_EQ(result.digest, md4Of(all.data() + c.start, static_cast<size_t>(c.end - c.start)));
    }
}

TEST(PartHasher, RangesTheFileDoesNotHoldFail) {
    TempDir dir;
    const auto all = randomBytes(100'000, 6);
    const std::string path = dir.path() + "/short";
    writeFile(path, all);
    struct Case {
        const char* name;
        std::string path;
        uint64_t fileBase, start, end, from;
    } cases[] = {
        {"past the end of the file", path, 0, 0, 100'001, 0},
        {"no such file", dir.path() + "/missing", 0, 0, 10, 0},
        {"range before the file's first byte", path, 50, 0, 10, 0},
        {"taken past the range", path, 0, 0, 10, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartHashJob job;
        job.path = c.path;
        job.fileBase = c.fileBase;
        job.start = c.start;
        job.end = c.end;
        job.from = c.from;
        md4Begin(job.running);
        EXPECT_FALSE(PartHasher::run(job, false).ok);
    }
}

TEST(PartHasher, QueuedJobsComeBackOnceEachAndWriteBacksGiveNoResult) {
    TempDir dir;
    const uint64_t size = 3 * kPartSize;
    const auto all = randomBytes(size, 7);
    const std::string path = dir.path() + "/data";
    writeFile(path, all);
    PartHasher hasher;
    for (uint32_t p = 0; p < 3; ++p) {
        PartHashJob job = jobFor(path, all, 0, p * kPartSize, (p + 1) * kPartSize, p * kPartSize);
        job.part = p;
        job.epoch = 10 + p;
        job.hash = p != 1;
        hasher.add(job);
    }
    hasher.waitIdle();
    EXPECT_TRUE(hasher.hasResults());
    const std::vector<PartHashResult> results = hasher.takeResults();
    ASSERT_EQ(results.size(), 2u);
    for (const PartHashResult& r : results) {
        EXPECT_NE(r.part, 1u);
        EXPECT_EQ(r.epoch, 10 + r.part);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.digest, md4Of(all.data() + r.part * kPartSize, kPartSize));
    }
    EXPECT_FALSE(hasher.hasResults());
    // The thread ended with the queue; a new job starts it again.
    hasher.add(jobFor(path, all, 0, 0, 10, 0));
    hasher.waitIdle();
    EXPECT_EQ(hasher.takeResults().size(), 1u);
    // Stopping drops queued jobs and results alike.
    for (int i = 0; i < 8; ++i) hasher.add(jobFor(path, all, 0, 0, kPartSize, 0));
    hasher.stop();
    EXPECT_FALSE(hasher.hasResults());
}

TEST(PartHasher, RunAllGivesEveryDigestInOrderAndFailsWhenOnePartCannotBeRead) {
    TempDir dir;
    const uint64_t size = 9 * kPartSize / 2;
    const auto all = randomBytes(size, 8);
    const std::string path = dir.path() + "/data";
    writeFile(path, all);
    std::vector<PartHashJob> jobs;
    for (uint64_t s = 0; s < size; s += kPartSize) {
        jobs.push_back(jobFor(path, all, 0, s, std::min(size, s + kPartSize), s));
        jobs.back().part = static_cast<uint32_t>(s / kPartSize);
    }
    std::vector<PartHashResult> results;
    ASSERT_TRUE(PartHasher::runAll(jobs, results));
    ASSERT_EQ(results.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(results[i].part, i);
        EXPECT_EQ(results[i].digest,
                  md4Of(all.data() + jobs[i].start, static_cast<size_t>(jobs[i].end - jobs[i].start)));
    }
    jobs[2].end = size + 1;  // a part the file no longer holds whole
    EXPECT_FALSE(PartHasher::runAll(jobs, results));
    EXPECT_TRUE(PartHasher::runAll({}, results));
    EXPECT_TRUE(results.empty());
}
