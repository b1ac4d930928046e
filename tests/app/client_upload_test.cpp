// Uploads with the real binary: clients share a file from their incoming
// directory and another client downloads it from them through "dllink" with
// "s=" locators; the file arrives byte-identical and the finished
// downloader serves the next client in turn.
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using transferkit::freePort;
using transferkit::kGreeting;
using transferkit::readFile;
using transferkit::sharesFile;
using transferkit::writeRandomFile;

// One client process with its own HOME and door port, optionally sharing a
// file from its incoming directory.
using Client = transferkit::ServingClient;

std::string linkFor(const scripted::FileHashes& hashes, const std::vector<std::string>& locators) {
    return transferkit::fileLink(hashes, locators);
}

// While it waits, each serving client's "vu" is asked whether it shows the
// file being served.
bool downloadCompletes(Client& client, const std::string& link, uint64_t size,
                       const std::vector<Client*>& serving = {}, std::vector<bool>* seenServing = nullptr) {
    client.process->send("dllink " + link + "\n");
    if (!client.process->waitForOutput("Downloading: big.bin")) return false;
    return waitFor(
        [&] {
            for (size_t i = 0; seenServing != nullptr && i < serving.size(); ++i) {
                if ((*seenServing)[i]) continue;
                ClientProcess& p = *serving[i]->process;
                const size_t from = p.output().size();
                p.send("vu\n");
                if (p.waitForOutput("Total: ", 2s, from) &&
                    p.output().find(") big.bin\t", from) != std::string::npos)
                    (*seenServing)[i] = true;
            }
            struct stat st;
            return ::stat(client.incoming().c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
        },
        180s, 100ms);
}

}  // namespace

TEST(ClientUpload, ThreeClientsServeAFourthThatThenServesAFifth) {
    TempDir data;
    const std::string original = data.file("original.bin");
    constexpr uint64_t kSize = 30'000'000;
    constexpr int kServeLimit = 1500;  // KB/s per uploader: 30 MB take at least ~6.7 s from three
    writeRandomFile(original, kSize, 7);
    const scripted::FileHashes hashes = scripted::FileHashes::of(original);

    std::vector<std::unique_ptr<Client>> uploaders;
    for (int i = 0; i < 3; ++i) uploaders.push_back(std::make_unique<Client>(original));
    for (auto& u : uploaders) ASSERT_TRUE(u->process->waitForOutput(kGreeting)) << u->tail();
    // Each uploader serves at most kServeLimit KB/s, so the download spans
    // several seconds and every uploader is seen serving in its "vu" (at
    // loopback speed an unlimited uploader may finish its share between two
    // looks).
    for (auto& u : uploaders) {
        EXPECT_EQ(u->process->command("dumax 0 " + std::to_string(kServeLimit)), "");
        EXPECT_NE(u->process->command("dumax").find("Max. upload speed:   " + std::to_string(kServeLimit) + ".0\n"),
                  std::string::npos);
    }
    for (size_t i = 0; i < uploaders.size(); ++i)
        ASSERT_TRUE(sharesFile(uploaders[i]->door, original, hashes, static_cast<uint8_t>(20 + i))) << uploaders[i]->tail();

    Client downloader;
    ASSERT_TRUE(downloader.process->waitForOutput(kGreeting));
    std::vector<std::string> locators;
    for (auto& u : uploaders) locators.push_back(u->locator());
    std::vector<Client*> serving;
    for (auto& u : uploaders) serving.push_back(u.get());
    std::vector<bool> seen(serving.size(), false);
    ASSERT_TRUE(downloadCompletes(downloader, linkFor(hashes, locators), kSize, serving, &seen)) << downloader.tail();
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << "uploader " << i << " never showed in vu";
    EXPECT_TRUE(readFile(downloader.incoming()) == readFile(original)) << "downloaded file differs";

    // The finished downloader serves the next client on its own.
    ASSERT_TRUE(sharesFile(downloader.door, original, hashes, 30)) << downloader.tail();
    Client fifth;
    ASSERT_TRUE(fifth.process->waitForOutput(kGreeting));
    ASSERT_TRUE(downloadCompletes(fifth, linkFor(hashes, {downloader.locator()}), kSize)) << fifth.tail()
                                                                                              << downloader.tail();
    EXPECT_TRUE(readFile(fifth.incoming()) == readFile(original)) << "second-hand file differs";

    fifth.quit();
    downloader.quit();
    for (auto& u : uploaders) u->quit();
}
