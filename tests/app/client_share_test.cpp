// The client's shared files with the real binary: a restart over many known
// files shares them all quickly while the console keeps answering.
#include "ClientProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/ids/Hash128.h"
#include "share/records/FileMeta.h"
#include "share/records/KnownFileList.h"

namespace {

// "share.dat": each path as a 16-bit little-endian length and its bytes.
std::string shareListEntry(const std::string& path)
{
    std::string bytes;
    bytes += static_cast<char>(path.size() & 0xFF);
    bytes += static_cast<char>(path.size() >> 8);
    return bytes + path;
}

// A file with the given content and modification time.
void writeFile(const std::string& path, const std::string& content, int64_t modTime)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), ssize_t(content.size()));
    const timespec times[2] = {{modTime, 0}, {modTime, 0}};
    ASSERT_EQ(::futimens(fd, times), 0);
    ::close(fd);
}

}  // namespace

// "known.met" already holds every file of a shared directory, as after an
// earlier run. A directory listed after it holds a file too large to share,
// whose message on the console tells that the hasher has handed over every
// file before it: an "echo" typed then is answered only after all of them
// have been shared, since the console's commands and the hasher's files run
// in one queue in posting order.
TEST(ClientShare, ARestartOverTenThousandKnownFilesSharesThemAllWhileEchoKeepsAnswering)
{
    constexpr int kFiles = 10000;
    constexpr int64_t kModTime = 1'600'000'000;
    TempDir home;
    const std::string data = home.file("data");
    const std::string huge = home.file("huge");
    const std::string settings = home.file(".wendrel");
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(huge.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(settings.c_str(), 0700), 0);

    KnownFileList known;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "file" + std::to_string(i) + ".txt";
        const std::string content = "content of " + name;
        writeFile(data + "/" + name, content, kModTime);
        auto* record = new FileMeta();
        record->setName(name.c_str());
        record->setSize(static_cast<uint32_t>(content.size()));
        record->setModTime(kModTime);
        Hash128 hash;
        for (size_t b = 0; b < 4; ++b) hash[b] = static_cast<unsigned char>(uint32_t(i) >> (8 * b));
        hash[15] = 0x5A;
        record->setHash(hash);
        known.add(record);
    }
    ASSERT_TRUE(known.save((settings + "/known.met").c_str()));
    const int fd = ::open((huge + "/big.iso").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, int64_t(1) << 32), 0);  // sparse: nothing is written
    ::close(fd);
    home.write(".wendrel/share.dat", shareListEntry(data) + shareListEntry(huge));
    const std::string marker = "ERROR Couldn't hash: big.iso is too large, skipping...\n";

    const auto start = std::chrono::steady_clock::now();
    ClientProcess client({{}, home.path(), home.path()});
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    // The first answer waits for the start (known.met is read before the
    // task thread runs); from then on every echo answers within a second.
    ASSERT_TRUE(client.ask("echo probe 0", "probe 0\n")) << client.output();
    bool allShared = false;
    for (int n = 1; !allShared; ++n) {
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
            << "the known files were not all shared within 30 s";
        const bool handedOver = client.output().find(marker) != std::string::npos;
        const std::string probe = "probe " + std::to_string(n);
        ASSERT_TRUE(client.ask("echo " + probe, probe + "\n", std::chrono::seconds(1)))
            << "an echo waited more than a second\n" << client.output();
        allShared = handedOver;
    }
}
