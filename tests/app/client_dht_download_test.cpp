// Downloads whose sources come from the DHT, with twelve real clients on
// 127.0.0.1: a search result downloaded with "d" finds its sharers by a
// search on the file's hash, and the file arrives byte-identical in the
// incoming directory; with three clients sharing the same file, the
// downloader finds all three and each of them serves it; a downloader
// killed mid-transfer and started again finishes soon after.
#include "DhtClientKit.h"
#include "ScriptedPeer.h"
#include "TransferClientKit.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace dhtkit;
using namespace std::chrono_literals;

namespace {

constexpr int kClients = 12;
// Every node is tested by others and tests others over TCP; a tester that
// already holds a connection to the node says nothing, so the last node to be
// tested can stay unclear until those connections idle out (120 s).
constexpr auto kSettleLimit = 240s;
constexpr uint64_t kBigSize = 30'000'000;
const std::string kSmallText = "the file that is looked for\n";
// Nodes that hold a source entry before a download of it starts (of the
// four it is published to).
constexpr int kHoldersWanted = 3;

uint64_t sizeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

// Bytes written into the data files under dir and its folders (the
// blocks a partial file, written where its data goes, holds on disk); the
// state files (".met") do not count.
uint64_t dataOnDiskUnder(const std::string& dir)
{
    uint64_t bytes = 0;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) bytes += dataOnDiskUnder(path);
        else if (S_ISREG(st.st_mode) && !(name.size() > 4 && name.compare(name.size() - 4, 4, ".met") == 0))
            bytes += uint64_t(st.st_blocks) * 512;
    }
    ::closedir(d);
    return bytes;
}

// Puts the files (name, bytes) into a directory of the client's own.
std::string shareDirectory(DhtClient& client, const std::vector<std::pair<std::string, std::string>>& files)
{
    const std::string dir = client.home.file("shared");
    ::mkdir(dir.c_str(), 0755);
    for (const auto& [name, bytes] : files) client.home.write("shared/" + name, bytes);
    return dir;
}

// Searches the word until "vr 1" names the file (the keywords may still be
// on their way); false when it never does.
bool searchUntilFound(DhtClient& client, const std::string& word, const std::string& fileName)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        const size_t from = client->output().size();
        client->send("s " + word + "\n");
        client->waitForOutput("Got results.", 4s, from);
        if (client.ask("vr 1", fileName, 2s)) return true;
    }
    return false;
}

// The value ids stored under the key in the client's directory ("dir" of
// the master list).
std::set<std::string> storedUnder(DhtClient& client, const std::string& keyHex)
{
    std::set<std::string> values;
    bool ok = false;
    const std::string listing = client->command("dir", &ok);
    std::istringstream lines(listing);
    std::string line;
    bool underKey = false;
    while (std::getline(lines, line)) {
        if (line.rfind("ServiceID: ", 0) == 0) underKey = line.substr(11) == keyHex;
        else if (underKey && line.rfind("DescID: ", 0) == 0) values.insert(line.substr(8));
    }
    return values;
}

// The client's DHT node ID as "g" shows it (32 hex digits); "" when none.
std::string nodeIdOf(DhtClient& client)
{
    std::smatch match;
    const std::string text = status(client);
    return std::regex_search(text, match, std::regex("ID: ([0-9a-f]{32})")) ? std::string(match[1]) : "";
}

// Whether the ID a (32 hex digits) is nearer the key than b, by XOR distance.
bool nearerTo(const std::string& key, const std::string& a, const std::string& b)
{
    auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (size_t i = 0; i < key.size(); ++i) {
        const int da = digit(a[i]) ^ digit(key[i]);
        const int db = digit(b[i]) ^ digit(key[i]);
        if (da != db) return da < db;
    }
    return false;
}

// Twelve clients; client 1 shares a small and the big file, clients 3 and 4
// the same big file.
struct SharingNetwork {
    std::vector<std::unique_ptr<DhtClient>> clients;
    TempDir data;
    std::string big;
    std::string bigHash;
    std::string smallHash;
    std::vector<DhtClient*> sharers;

    // extraPrefs: what the pref.xml of a sharer of the big file adds.
    explicit SharingNetwork(const std::string& extraPrefs)
    {
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<DhtClient>());
            clients.back()->writePrefs("free", i == 1 || i == 3 || i == 4 ? extraPrefs : "");
        }
        transferkit::writeRandomFile(data.file("big.bin"), kBigSize, 11);
        big = readFile(data.file("big.bin"));
        bigHash = scripted::FileHashes::of(data.file("big.bin")).fileHash.toHexString();
        data.write("alpha_bravo.txt", kSmallText);
        smallHash = scripted::FileHashes::of(data.file("alpha_bravo.txt")).fileHash.toHexString();
        sharers = {clients[1].get(), clients[3].get(), clients[4].get()};
    }

    // Boots the network, shares the files and waits until every sharer's
    // source entry of each file is stored by most of the nodes it was
    // published to; "" when it is, else what went wrong.
    std::string bootAndPublish()
    {
        if (big.size() != kBigSize) return "no big file";
        const std::vector<std::string> dirs = {
            shareDirectory(*clients[1], {{"alpha_bravo.txt", kSmallText}, {"charlie_delta.bin", big}}),
            shareDirectory(*clients[3], {{"charlie_delta.bin", big}}),
            shareDirectory(*clients[4], {{"charlie_delta.bin", big}})};
        const std::string booted = bootNetwork(clients, kSettleLimit);
        if (!booted.empty()) return booted;
        // The directories are shared once the network stands: a source entry
        // is published once, to the nodes nearest its hash that the sharer
        // knows then, and a node that has just joined a forming network knows
        // a few only (it is published again only after hours).
        for (size_t i = 0; i < sharers.size(); ++i) sharers[i]->process->send("a " + dirs[i] + "\n");

        // The downloads start once the entries are stored that well (so a
        // search on the hash asks nodes that hold them: the next search
        // would be minutes away).
        for (auto& client : clients)
            if (!client->ask("master", "Master mode on.")) return "no master mode";
        std::map<std::string, int> smallHolders, bigHolders;
        auto countHolders = [](const std::map<std::string, int>& holders) {
            int wellStored = 0;
            for (const auto& [value, count] : holders) wellStored += count >= kHoldersWanted;
            return wellStored;
        };
        const bool published = waitFor(
            [&] {
                smallHolders.clear();
                bigHolders.clear();
                for (auto& client : clients) {
                    for (const std::string& value : storedUnder(*client, smallHash)) ++smallHolders[value];
                    for (const std::string& value : storedUnder(*client, bigHash)) ++bigHolders[value];
                }
                return countHolders(smallHolders) >= 1 && countHolders(bigHolders) >= 3;
            },
            120s, 500ms);
        if (published) return "";
        return std::to_string(smallHolders.size()) + " and " + std::to_string(bigHolders.size()) +
               " source entries stored";
    }
};

// The whole run; with eachServes, every sharer of the big file must show
// the upload in "vu" while the download runs.
void downloadThroughTheDht(bool eachServes)
{
    // The sharers of the big file upload at most 1,000 bytes per ms each, so
    // that no two of them finish it before the third is asked.
    SharingNetwork network("<maxUp>1000</maxUp>");
    auto& clients = network.clients;
    const std::vector<DhtClient*>& sharers = network.sharers;
    const std::string& big = network.big;
    ASSERT_EQ("", network.bootAndPublish());

    // One sharer: another client finds the small file by a word of its name
    // and downloads it by its result number.
    DhtClient& first = *clients[5];
    ASSERT_TRUE(searchUntilFound(first, "alpha", "alpha_bravo.txt")) << first->output();
    first->send("d 1\n");
    const std::string smallTarget = first.settingsDir() + "/incoming/alpha_bravo.txt";
    ASSERT_TRUE(waitFor([&] { return sizeOf(smallTarget) == kSmallText.size(); }, 60s, 200ms))
        << first->output() << first->command("vd");
    EXPECT_EQ(kSmallText, readFile(smallTarget));

    // Three sharers: a fresh downloader finds all three by the file hash.
    DhtClient& downloader = *clients[6];
    ASSERT_TRUE(searchUntilFound(downloader, "charlie", "charlie_delta.bin")) << downloader->output();
    downloader->send("d 1\n");
    const std::string target = downloader.settingsDir() + "/incoming/charlie_delta.bin";
    std::vector<bool> served(sharers.size(), false);
    size_t mostSources = 0;
    const bool arrived = waitFor(
        [&] {
            // The sources the download holds (the DHT's answer).
            const size_t from = downloader->output().size();
            downloader->send("m 1 v\n");
            if (downloader->waitForOutput(" sources\n", 2s, from)) {
                std::smatch count;
                const std::string text = downloader.since(from);
                if (std::regex_search(text, count, std::regex("status for ([0-9]+) sources")))
                    mostSources = std::max(mostSources, size_t(std::stoul(count[1])));
            }
            for (size_t i = 0; i < sharers.size(); ++i) {
                if (served[i]) continue;
                DhtClient& sharer = *sharers[i];
                const size_t from = sharer->output().size();
                sharer->send("vu\n");
                served[i] = sharer->waitForOutput("Total: ", 2s, from) &&
                            sharer->output().find(") charlie_delta.bin\t", from) != std::string::npos;
            }
            return sizeOf(target) == kBigSize;
        },
        180s, 50ms);
    ASSERT_TRUE(arrived) << downloader->output();
    EXPECT_TRUE(readFile(target) == big) << "the downloaded file differs";
    EXPECT_EQ(sharers.size(), mostSources) << "the search on the hash names every sharer";
    if (eachServes) {
        for (size_t i = 0; i < served.size(); ++i) {
            EXPECT_TRUE(served[i]) << "sharer " << i << " never served";
        }
    }

    for (auto& client : clients) EXPECT_TRUE(client->quit()) << client->process->output();
}

}  // namespace

TEST(ClientDhtDownload, SearchResultsDownloadFromTheSharersTheDhtNames)
{
    downloadThroughTheDht(false);
}

// Between DHT nodes a sharer often holds a connection to the downloader that
// it made itself (as a firewall tester): the invitation to upload goes out on
// it and must reach the downloader.
TEST(ClientDhtDownload, EachOfThreeSharersServesTheDownloader)
{
    downloadThroughTheDht(true);
}

// A downloader killed with SIGKILL mid-transfer and started again, without
// "boot": it rejoins from the contact file it wrote when it booted, as the
// same node (so that a lookup near its ID does not find its old self at its
// own address and ask it in place of the nodes that hold the sources),
// searches the file hash as soon as it knows nodes to ask, and finishes
// within two minutes of the restart. The kill comes at a known point of the
// transfer: once the partial file holds 3,000 KiB on disk, with the sharers
// (serving slowly, so that the point is not passed at once) stopped
// meanwhile, so that nothing more arrives whatever the machine's pace.
TEST(ClientDhtDownload, ADownloaderKilledMidTransferFinishesSoonAfterItsRestart)
{
    SharingNetwork network("");
    ASSERT_EQ("", network.bootAndPublish());
    for (DhtClient* sharer : network.sharers) {
        sharer->process->send("dumax 0 200\n");
        ASSERT_TRUE(sharer->ask("dumax", "Max. upload speed:   200.0"));
    }
    // The downloader is the node nearest the file hash of those that do not
    // share it: one of the nodes the sharers published to, it most likely
    // stores their entries itself, loses them with the kill, and must find
    // them at the others, while a lookup near the hash leads back to itself.
    DhtClient* nearest = nullptr;
    std::string nearestId;
    for (auto& client : network.clients) {
        if (std::find(network.sharers.begin(), network.sharers.end(), client.get()) != network.sharers.end()) continue;
        const std::string id = nodeIdOf(*client);
        ASSERT_EQ(32u, id.size()) << client->process->output();
        if (nearest == nullptr || nearerTo(network.bigHash, id, nearestId)) {
            nearest = client.get();
            nearestId = id;
        }
    }
    DhtClient& downloader = *nearest;
    ASSERT_TRUE(searchUntilFound(downloader, "charlie", "charlie_delta.bin")) << downloader->output();
    downloader->send("d 1\n");
    const std::string temp = downloader.settingsDir() + "/temp";
    ASSERT_TRUE(waitFor([&] { return dataOnDiskUnder(temp) >= 3000 * 1024; }, 120s, 50ms))
        << downloader->output() << downloader->command("vd");
    for (DhtClient* sharer : network.sharers) sharer->process->signal(SIGSTOP);
    const uint64_t onDisk = dataOnDiskUnder(temp);
    downloader->signal(SIGKILL);
    downloader.process.reset();
    for (DhtClient* sharer : network.sharers) sharer->process->signal(SIGCONT);
    const std::string target = downloader.settingsDir() + "/incoming/charlie_delta.bin";
    ASSERT_EQ(0u, sizeOf(target)) << "finished before the kill";
    ASSERT_LT(onDisk, kBigSize) << "the whole file was on disk at the kill";
    // What is left goes at full speed: the test measures the rejoining.
    for (DhtClient* sharer : network.sharers) sharer->process->send("dumax 0 0\n");

    ASSERT_TRUE(downloader.start());
    for (int attempt = 0; attempt < 3 && downloader.lostAPort(); ++attempt)
        ASSERT_TRUE(downloader.restartOnOtherPorts());
    ASSERT_TRUE(waitFor([&] { return sizeOf(target) == kBigSize; }, 120s, 200ms))
        << downloader->output() << downloader->command("vd") << status(downloader);
    EXPECT_EQ(nearestId, nodeIdOf(downloader)) << "the restarted downloader is another node";
    EXPECT_TRUE(readFile(target) == network.big) << "the downloaded file differs";

    for (auto& client : network.clients) EXPECT_TRUE(client->quit()) << client->process->output();
}
