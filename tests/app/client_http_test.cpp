// HTTP links with the real client built with its protocol handlers
// registered, against Debian's nginx on a loopback port: files of several
// sizes arrive byte for byte in the incoming directory through ranged
// requests on one kept-alive connection each and are shared; a client
// killed with SIGKILL mid-download resumes from its state file after a
// restart and finishes with the same bytes, also when the link is the one
// source of a peer-network download (served there by a scripted server that
// holds its answers after a whole part, so the kill comes at a known point).
#ifdef WENDREL_HANDLER_BINARY
#undef WENDREL_BINARY
#define WENDREL_BINARY WENDREL_HANDLER_BINARY
#endif

#include "ClientProcess.h"
#include "NginxServer.h"
#include "ScriptedHttpServer.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

using transferkit::freePort;
using transferkit::kGreeting;
using transferkit::readFile;
using transferkit::writeRandomFile;

namespace {

uint64_t fileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

struct LogLine {
    std::string connection;
    int status = 0;
    std::string range;
    std::string path;
};

// "<connection> <request number> <status> "<range>" "GET <path> HTTP/1.1"".
std::vector<LogLine> parseLog(const NginxServer& nginx) {
    std::vector<LogLine> lines;
    const std::regex pattern("^(\\d+) \\d+ (\\d+) \"([^\"]*)\" \"GET (\\S+) HTTP/1.1\"");
    for (const std::string& text : nginx.accessLines()) {
        std::smatch m;
        if (!std::regex_search(text, m, pattern)) continue;
        lines.push_back({m[1], std::stoi(m[2]), m[3], m[4]});
    }
    return lines;
}

// Bytes asked for by "bytes=a-b" ranges.
uint64_t rangeBytes(const std::string& range) {
    unsigned long long first = 0, last = 0;
    if (std::sscanf(range.c_str(), "bytes=%llu-%llu", &first, &last) != 2 || last < first) return 0;
    return last - first + 1;
}

// A peer asking the client for the file's name by its hash is answered:
// the file is known and shared.
bool sharedByClient(uint16_t door, const std::string& path) {
    const scripted::FileHashes hashes = scripted::FileHashes::of(path);
    return transferkit::sharesFile(door, path, hashes, 9);
}

std::string tail(const std::string& text) { return text.substr(text.size() > 4000 ? text.size() - 4000 : 0); }

// The state files (".met") in dir, each as its name and bytes; empty
// when there is none.
std::string stateFilesIn(const std::string& dir) {
    std::string text;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".met") == 0)
                text += name + ":" + readFile(dir + "/" + name);
        }
        ::closedir(d);
    }
    return text;
}

// The state files in dir once they hold `holding` (empty when they never
// do).
std::string waitForStateHolding(const std::string& dir, const std::string& holding) {
    std::string first;
    waitFor(
        [&] {
            first = stateFilesIn(dir);
            return !first.empty() && first.find(holding) != std::string::npos;
        },
        30s, 5ms);
    return first.find(holding) != std::string::npos ? first : std::string();
}

// Kills the client with SIGKILL once the state files in dir, having been
// `first`, were written again and read the same twice in a row (the
// writing is over). `context` tells what the server saw when it fails.
void killOnceSavedAgain(ClientProcess& client, const std::string& dir, const std::string& first,
                        const std::function<std::string()>& context) {
    std::string previous;
    const auto savedAgain = [&] {
        const std::string now = stateFilesIn(dir);
        const bool settled = !now.empty() && now != first && now == previous;
        previous = now;
        return settled;
    };
    ASSERT_TRUE(waitFor(savedAgain, 60s, 20ms)) << tail(client.output()) << context();
    client.signal(SIGKILL);
    ASSERT_TRUE(client.waitForExit(10s));
}

void killOnceSavedAgain(ClientProcess& client, const NginxServer& nginx, const std::string& dir,
                        const std::string& holding) {
    const std::string first = waitForStateHolding(dir, holding);
    ASSERT_NE(first, "") << tail(client.output()) << nginx.accessLog();
    killOnceSavedAgain(client, dir, first, [&] { return nginx.accessLog(); });
}

// A web server of one file (206 to every ranged GET) that sends nothing
// until told, then answers until every byte of some part of the file has
// gone, and then holds every answer until it is opened: a client killed
// then has received one whole part, and never the bytes still held, however
// slow or fast the machine. Only the server's one thread waits; it is let
// go when the object goes.
class PartGatedServer {
public:
    PartGatedServer(std::string file, uint64_t partSize)
        : file_(std::move(file)), partSize_(partSize), sentOfPart_((file_.size() + partSize - 1) / partSize),
          sentByte_(file_.size()), server_([this](ScriptedHttpServer::Exchange& x) { answer(x); }) {}
    ~PartGatedServer() { open(); }

    std::string url(const std::string& path) const { return server_.url(path); }
    std::vector<ScriptedHttpServer::Request> requests() const { return server_.requests(); }
    void sendUntilAWholePart() { change(kUntilAWholePart); }
    void open() { change(kOpen); }
    // A whole part went, and the answers after it are held.
    bool holding() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return gate_ == kHeld;
    }
    // Distinct bytes of the file sent.
    uint64_t sent() const {
        std::lock_guard<std::mutex> hold(mutex_);
        uint64_t sent = 0;
        for (uint64_t n : sentOfPart_) sent += n;
        return sent;
    }

private:
    enum Gate { kClosed, kUntilAWholePart, kHeld, kOpen };

    void change(Gate gate) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            gate_ = gate;
        }
        moved_.notify_all();
    }

    void answer(ScriptedHttpServer::Exchange& x) {
        const ScriptedHttpServer::Request& r = x.request();
        {
            std::unique_lock<std::mutex> hold(mutex_);
            moved_.wait(hold, [&] { return gate_ == kUntilAWholePart || gate_ == kOpen; });
        }
        if (!r.hasRange || r.first > r.last || r.first >= file_.size()) {
            x.send(ScriptedHttpServer::status(416));
            return;
        }
        x.send(ScriptedHttpServer::partial(file_, r));
        std::lock_guard<std::mutex> hold(mutex_);
        for (uint64_t at = r.first; at <= r.last && at < file_.size(); ++at) {
            if (sentByte_[at]) continue;
            sentByte_[at] = true;
            const uint64_t part = at / partSize_;
            if (++sentOfPart_[part] == std::min<uint64_t>(partSize_, file_.size() - part * partSize_) &&
                gate_ == kUntilAWholePart)
                gate_ = kHeld;
        }
    }

    const std::string file_;
    const uint64_t partSize_;
    mutable std::mutex mutex_;
    std::condition_variable moved_;
    Gate gate_ = kClosed;
    std::vector<uint64_t> sentOfPart_;
    std::vector<bool> sentByte_;
    ScriptedHttpServer server_;  // last: its thread stops before the rest goes
};

// Bytes of the ranges the server answered from request `from` on.
uint64_t rangeBytesSince(const std::vector<LogLine>& log, size_t from) {
    uint64_t bytes = 0;
    for (size_t i = from; i < log.size(); ++i) bytes += rangeBytes(log[i].range);
    return bytes;
}

}  // namespace

TEST(ClientHttp, LinksArriveByteForByteThroughRangesOnOneConnectionAndAreShared) {
    ClientHome home;
    TempDir web;
    ::mkdir(web.file("www").c_str(), 0755);
    const std::map<std::string, uint64_t> files = {
        {"one.bin", 1}, {"crumb.bin", 486'400}, {"part.bin", 9'727'999}, {"big.bin", 30'000'000}};
    uint32_t seed = 1;
    for (const auto& [name, size] : files) writeRandomFile(web.file("www/" + name), size, seed++);
    NginxServer nginx(web.path(), web.file("www"));
    ASSERT_EQ(nginx.problem(), "");

    const uint16_t door = home.door;
    ClientProcess client(home.launch());
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();

    for (const auto& [name, size] : files) {
        const size_t from = client.output().size();
        client.send("dllink " + nginx.url("/" + name) + "\n");
        ASSERT_TRUE(client.waitForOutput("Downloading: " + nginx.url("/" + name), 20s, from)) << client.output();
    }
    const auto arrived = [&] {
        for (const auto& [name, size] : files)
            if (fileSize(home.file(".wendrel/incoming/" + name)) != size) return false;
        return true;
    };
    ASSERT_TRUE(waitFor(arrived, 120s, 50ms)) << tail(client.output()) << nginx.accessLog();
    for (const auto& [name, size] : files)
        EXPECT_TRUE(readFile(home.file(".wendrel/incoming/" + name)) == readFile(web.file("www/" + name))) << name;

    // Ranged requests, all of a file on one connection, each byte asked
    // for exactly once.
    const std::vector<LogLine> log = parseLog(nginx);
    for (const auto& [name, size] : files) {
        SCOPED_TRACE(name);
        std::set<std::string> connections;
        uint64_t asked = 0;
        size_t requests = 0;
        for (const LogLine& line : log) {
            if (line.path != "/" + name) continue;
            ++requests;
            EXPECT_EQ(line.status, 206);
            EXPECT_EQ(line.range.rfind("bytes=", 0), 0u) << line.range;
            connections.insert(line.connection);
            asked += rangeBytes(line.range);
        }
        EXPECT_EQ(connections.size(), 1u);
        EXPECT_GE(requests, size > 1 ? 2u : 1u);
        // The first byte is asked for twice: once to learn the size.
        EXPECT_EQ(asked, size == 1 ? 1 : size + 1);
    }

    EXPECT_TRUE(sharedByClient(door, web.file("www/big.bin"))) << tail(client.output());
    EXPECT_TRUE(sharedByClient(door, web.file("www/one.bin"))) << tail(client.output());
    ASSERT_TRUE(client.quit()) << client.output();
    // Nothing of the downloads is left in the temp directory.
    std::vector<std::string> left;
    if (DIR* d = ::opendir(home.file(".wendrel/temp").c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") left.push_back(e->d_name);
        ::closedir(d);
    }
    EXPECT_TRUE(left.empty()) << (left.empty() ? "" : left[0]);
}

TEST(ClientHttp, KilledMidDownloadResumesFromItsStateFileAndFinishesTheSameBytes) {
    constexpr uint64_t kSize = 30'000'000;
    TempDir home, web;
    ::mkdir(web.file("www").c_str(), 0755);
    writeRandomFile(web.file("www/slow.bin"), kSize, 42);
    // Slow enough to kill the client in the middle.
    NginxServer nginx(web.path(), web.file("www"), "    location / { limit_rate 4m; }\n");
    ASSERT_EQ(nginx.problem(), "");
    const std::string url = nginx.url("/slow.bin");
    const std::string target = home.file(".wendrel/incoming/slow.bin");

    {
        ClientProcess client({{}, home.path(), home.path()});
        ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
        client.send("dllink " + url + "\n");
        ASSERT_TRUE(client.waitForOutput("Downloading: " + url)) << client.output();
        // The state file is written when the download starts and again
        // once a part's worth has arrived (at most every 5 s): killed after
        // the second writing.
        killOnceSavedAgain(client, nginx, home.file(".wendrel/temp"), "");
    }
    ASSERT_NE(fileSize(target), kSize) << "the download finished before the kill";
    const size_t requestsBefore = parseLog(nginx).size();

    ClientProcess client({{}, home.path(), home.path()});
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    ASSERT_TRUE(waitFor([&] { return fileSize(target) == kSize; }, 120s, 50ms)) << tail(client.output());
    EXPECT_TRUE(readFile(target) == readFile(web.file("www/slow.bin")));
    // The restart fetched only what the state file did not hold.
    const uint64_t refetched = rangeBytesSince(parseLog(nginx), requestsBefore);
    EXPECT_GT(refetched, 0u);
    EXPECT_LT(refetched, kSize - 9'000'000) << "the restart began from scratch";
}

// A peer-network download (a ql4z link with its part hashes) whose one
// source is an "http://" link: the link is kept in the state file, so a
// client killed with SIGKILL makes the source again when it starts and
// finishes the file from it, fetching only what the state file lacked.
// The server sends nothing until the state file holds the link, then
// answers until one whole part has gone, and holds the rest until the
// restart: the kill comes with a verified part on disk and much of the file
// never sent.
TEST(ClientHttp, APeerDownloadWithAnHttpSourceSurvivesAKillAndFinishesFromIt) {
    constexpr uint64_t kSize = 30'000'000;
    constexpr uint64_t kPartSize = 9'728'000;
    TempDir home, web;
    const std::string served = web.file("src.bin");
    writeRandomFile(served, kSize, 28);
    const scripted::FileHashes hashes = scripted::FileHashes::of(served);
    PartGatedServer server(readFile(served), kPartSize);
    const std::string url = server.url("/src.bin");
    std::string link = "ql4z://|file|peer.bin|" + std::to_string(kSize) + "|" + hashes.fileHash.toHexString() + "|p=";
    for (size_t i = 0; i < hashes.parts.size(); ++i) link += (i ? ":" : "") + hashes.parts[i].toHexString();
    link += "|s=" + url + "|";
    const std::string target = home.file(".wendrel/incoming/peer.bin");
    // The download's state files, in its folder of the temp directory.
    const std::string tempDir = home.file(".wendrel/temp/peer.bin");

    {
        ClientProcess client({{}, home.path(), home.path()});
        ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
        client.send("dllink " + link + "\n");
        ASSERT_TRUE(client.waitForOutput("Downloading: peer.bin")) << client.output();
        // The link is written into the state file when the source joins;
        // the file is written again once a part's worth has arrived (and the
        // part verified), and then not before more comes.
        const std::string first = waitForStateHolding(tempDir, url);
        ASSERT_NE(first, "") << tail(client.output());
        server.sendUntilAWholePart();
        ASSERT_TRUE(waitFor([&] { return server.holding(); }, 60s, 20ms)) << tail(client.output());
        killOnceSavedAgain(client, tempDir, first, [&] { return std::to_string(server.sent()) + " bytes sent"; });
    }
    ASSERT_NE(fileSize(target), kSize) << "the download finished before the kill";
    const uint64_t sentBeforeKill = server.sent();
    ASSERT_LT(sentBeforeKill, kSize);
    const size_t requestsBefore = server.requests().size();
    server.open();

    ClientProcess client({{}, home.path(), home.path()});
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    ASSERT_TRUE(waitFor([&] { return fileSize(target) == kSize; }, 120s, 50ms)) << tail(client.output());
    EXPECT_TRUE(readFile(target) == readFile(served));
    const std::vector<ScriptedHttpServer::Request> requests = server.requests();
    uint64_t refetched = 0;
    for (size_t i = requestsBefore; i < requests.size(); ++i) {
        ASSERT_TRUE(requests[i].hasRange) << requests[i].bytes;
        refetched += requests[i].last - requests[i].first + 1;
    }
    // What was never sent is fetched after the restart; the verified part
    // the state file held when the client was killed (the last, shortest
    // one at least) is not.
    EXPECT_GE(refetched, kSize - sentBeforeKill) << "the restarted client did not fetch what it lacked";
    EXPECT_LE(refetched, kSize - kSize % kPartSize) << "the restart fetched again what the state file held";
}
