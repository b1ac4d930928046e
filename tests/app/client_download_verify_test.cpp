// Downloads checked against the file's hashes, with the real binary and
// scripted uploaders on 127.0.1.x: an uploader that sends one crumb wrong the
// first time costs that crumb, not the file; an uploader that inverts every
// byte it sends is dropped as a bad source and the honest one beside it
// delivers the file, whichever is listed first; a file of one part and a link
// that carries the part hashes complete as they always did; a state file
// whose download cannot be restored is listed as "Error loading." until the
// user cancels it. An uploader that never answers for the hash set still
// gives a whole file of right bytes (its parts make the file hash); with one
// crumb wrong, the file waits for an uploader that answers, and only the
// bad part is fetched again. After a restart one of two restored downloads
// is the highest.
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using transferkit::freePort;
using transferkit::kGreeting;
using transferkit::readFile;
using transferkit::writeRandomFile;

// Crumb 7 of the file: [3,404,800, 3,891,200).
constexpr int64_t kBadCrumb = 7;
constexpr uint64_t kDropAfter = 5'000'000;

enum class Uploader {
    Honest,
    CorruptsCrumbOnce,
    DropsAfter5MB,
    // Corrupts crumb 7 once, and answers no hash-set request before it has
    // sent the whole file: the whole file arrives before any hash.
    CorruptsOnceAndHashesOnlyAfterTheFile,
    // Answers everything but the hash-set requests ('i', 'Q').
    WithholdsHashes,
    // The same, and corrupts crumb 7 once.
    CorruptsOnceAndWithholdsHashes,
    // Inverts every data byte it sends, every time.
    InvertsEverything,
};

bool corruptsOnce(Uploader kind) {
    return kind == Uploader::CorruptsCrumbOnce || kind == Uploader::CorruptsOnceAndHashesOnlyAfterTheFile ||
           kind == Uploader::CorruptsOnceAndWithholdsHashes;
}

struct Case {
    const char* name;  // the file's name in the link
    uint64_t size;
    std::vector<Uploader> uploaders;
    bool partHashesInLink = false;
    // The last this many uploaders are left out of the link: a second
    // "dllink" names them once the client has said that the file's parts
    // do not make its hash.
    size_t joinLater = 0;
};

const std::string kPartsDoNotMakeTheHash = "big.bin: its parts do not make its file hash";

class Download {
public:
    Download(const Case& c) : case_(c), path_(served_.file("served.bin")) {
        writeRandomFile(path_, c.size, 77);
        hashes_ = scripted::FileHashes::of(path_);
        uint8_t seed = 1;
        const bool corrupts =
            std::find(c.uploaders.begin(), c.uploaders.end(), Uploader::CorruptsCrumbOnce) != c.uploaders.end();
        for (const Uploader kind : c.uploaders) {
            // Each uploader at an address of its own, as peers are.
            scripted::PeerOptions options = transferkit::servingPeer(path_, hashes_, seed, c.name);
            options.listenAddress = 0x7F000100u + seed;
            options.userName = "uploader" + std::to_string(seed++);
            if (corruptsOnce(kind)) options.corruptCrumbOnce = kBadCrumb;
            if (kind == Uploader::WithholdsHashes || kind == Uploader::CorruptsOnceAndWithholdsHashes)
                options.hook = [](scripted::Session&, const scripted::Packet& p) {
                    return p.opcode == 'i' || p.opcode == 'Q';
                };
            if (kind == Uploader::CorruptsOnceAndHashesOnlyAfterTheFile) {
                // (A loaded machine may take longer for the file than the
                // client waits before it asks again.)
                options.hook = [this, at = peers_.size(), size = c.size](scripted::Session&,
                                                                          const scripted::Packet& p) {
                    return (p.opcode == 'i' || p.opcode == 'Q') && peers_[at]->bytesServed() < size;
                };
            }
            if (kind == Uploader::DropsAfter5MB) options.dropAfterBytes = kDropAfter;
            if (kind == Uploader::InvertsEverything) {
                options.invertsAllData = true;
                options.userName = "inverter";
            }
            // The others answer no range request before the corrupting
            // uploader has sent its bad crumb (with a deadline): it is the
            // fast one that delivers most of the file.
            if (kind != Uploader::CorruptsCrumbOnce && corrupts) {
                options.hook = [this](scripted::Session&, const scripted::Packet& p) {
                    if (p.opcode == 'G' && corrupting_ >= 0)
                        waitFor([this] { return peers_[static_cast<size_t>(corrupting_)]->corrupted(); }, 30s, 2ms);
                    return false;
                };
            }
            if (kind == Uploader::CorruptsCrumbOnce) corrupting_ = static_cast<int>(peers_.size());
            peers_.push_back(std::make_unique<scripted::ScriptedPeer>(options));
        }
        client_ = home_.start();
    }

    // The link with the uploaders from..to (by default those that start).
    std::string link(size_t from = 0, size_t to = SIZE_MAX) const {
        if (to == SIZE_MAX) to = peers_.size() - case_.joinLater;
        std::vector<std::string> locators = transferkit::locatorsOf(peers_);
        locators = std::vector<std::string>(locators.begin() + from, locators.begin() + to);
        return transferkit::fileLink(hashes_, locators, case_.name, case_.partHashesInLink);
    }

    // Runs the download to its end: the file byte-identical in incoming,
    // and never given up as corrupted.
    void run() {
        ClientProcess& client = *client_;
        ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
        const auto began = std::chrono::steady_clock::now();
        client.send("dllink " + link() + "\n");
        ASSERT_TRUE(client.waitForOutput(std::string("Downloading: ") + case_.name)) << client.output();
        if (case_.joinLater > 0) {
            ASSERT_TRUE(client.waitForOutput(kPartsDoNotMakeTheHash, 120s)) << tail();
            client.send("dllink " + link(peers_.size() - case_.joinLater, peers_.size()) + "\n");
        }
        const std::string target = home_.file(std::string(".wendrel/incoming/") + case_.name);
        ASSERT_TRUE(client.waitForOutput(std::string("Complete: ") + case_.name, 120s)) << tail();
        took_ = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(readFile(target) == readFile(path_)) << "the file in incoming differs";
        EXPECT_EQ(client.output().find("Corrupted Download"), std::string::npos) << tail();
    }

    std::string tail() const {
        const std::string& out = client_->output();
        return out.substr(out.size() > 6000 ? out.size() - 6000 : 0);
    }

    ClientProcess& client() { return *client_; }
    scripted::ScriptedPeer& peer(size_t i) { return *peers_[i]; }
    // From the link to the "Complete" line, in seconds.
    double seconds() const { return took_.count(); }

private:
    Case case_;
    ClientHome home_;
    TempDir served_;
    std::string path_;
    scripted::FileHashes hashes_;
    std::vector<std::unique_ptr<scripted::ScriptedPeer>> peers_;
    int corrupting_ = -1;  // the index of the corrupting uploader
    std::unique_ptr<ClientProcess> client_;
    std::chrono::duration<double> took_{0};
};

const std::string kCorruptionLine = "Corruption found in big.bin at 3404800-";

// Crumb 7 sent wrong was found: by its crumb hash once a verified part
// proved the set; when its part was the first to be whole, by the part hash.
bool badCrumbFound(const std::string& out) {
    return out.find(kCorruptionLine) != std::string::npos ||
           out.find("Corruption found in big.bin at 0-9728000") != std::string::npos;
}

}  // namespace

TEST(ClientDownloadVerify, ACrumbSentWrongOnceAmongThreeUploadersIsFoundAndFetchedAgain) {
    Download download({"big.bin", 30'000'000,
                       {Uploader::CorruptsCrumbOnce, Uploader::Honest, Uploader::DropsAfter5MB}});
    download.run();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(badCrumbFound(download.client().output())) << download.tail();
    EXPECT_TRUE(download.peer(0).corrupted());
    // Each uploader is asked for its set once a connection: the two whose
    // connection stays are never asked twice; the one that drops its
    // connections is asked again on each new one (how many the client
    // makes depends on how long the download takes).
    for (size_t i = 0; i < 3; ++i)
        EXPECT_LE(download.peer(i).count('i') + download.peer(i).count('Q'),
                  i == 2 ? download.peer(i).acceptedCount() : 1u)
            << "uploader " << i;
    EXPECT_GT(download.peer(1).bytesServed() + download.peer(2).bytesServed(), 0u) << "the others were used";
    std::printf("bytes sent: corrupting %llu, honest %llu, dropping %llu\n",
                static_cast<unsigned long long>(download.peer(0).bytesServed()),
                static_cast<unsigned long long>(download.peer(1).bytesServed()),
                static_cast<unsigned long long>(download.peer(2).bytesServed()));
}

TEST(ClientDownloadVerify, TheCorruptingUploaderAloneSendsTheCrumbRightTheSecondTime) {
    Download download({"big.bin", 30'000'000, {Uploader::CorruptsCrumbOnce}});
    download.run();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(badCrumbFound(download.client().output())) << download.tail();
    EXPECT_TRUE(download.peer(0).corrupted());
}

TEST(ClientDownloadVerify, AWholeFileWaitsForItsHashSetAndFetchesTheBadPartAgain) {
    Download download({"big.bin", 30'000'000, {Uploader::CorruptsOnceAndHashesOnlyAfterTheFile}});
    download.run();
    if (HasFatalFailure()) return;
    EXPECT_NE(download.client().output().find("Corruption found in big.bin at 0-9728000"), std::string::npos)
        << download.tail();
    EXPECT_GE(download.peer(0).count('i'), 2u);
}

TEST(ClientDownloadVerify, AnUploaderThatNeverAnswersForTheHashSetGivesAWholeFileOfRightBytes) {
    Download download({"big.bin", 30'000'000, {Uploader::WithholdsHashes}});
    download.run();
    if (HasFatalFailure()) return;
    const std::string& out = download.client().output();
    EXPECT_EQ(out.find(kPartsDoNotMakeTheHash), std::string::npos) << download.tail();
    EXPECT_EQ(out.find("Corruption found"), std::string::npos) << download.tail();
}

TEST(ClientDownloadVerify, AWholeFileWhosePartsDoNotMakeItsHashWaitsForAnUploaderThatAnswers) {
    // The file stays whole until the honest uploader joins and answers for
    // the hash set; then the bad part alone is fetched again.
    Download download({"big.bin", 30'000'000, {Uploader::CorruptsOnceAndWithholdsHashes, Uploader::Honest}, false, 1});
    download.run();
    if (HasFatalFailure()) return;
    const std::string& out = download.client().output();
    const size_t waited = out.find(kPartsDoNotMakeTheHash);
    EXPECT_NE(waited, std::string::npos);
    EXPECT_NE(out.find("Corruption found in big.bin at 0-9728000", waited), std::string::npos) << download.tail();
    EXPECT_EQ(out.find("Corruption found in big.bin at 9728000"), std::string::npos) << "only the bad part";
    EXPECT_TRUE(download.peer(0).corrupted());
    EXPECT_GE(download.peer(1).count('i') + download.peer(1).count('Q'), 1u);
}

// Listed first or second, the inverter is dropped as a bad source once a few
// of its crumbs failed, the honest uploader is kept, and the crumb hashes
// stay trusted.
class ClientDownloadInverter : public ::testing::TestWithParam<bool> {};

TEST_P(ClientDownloadInverter, IsDroppedAndTheHonestUploaderDelivers) {
    const bool inverterFirst = GetParam();
    const size_t inverter = inverterFirst ? 0 : 1;
    Download download({"big.bin", 30'000'000,
                       inverterFirst ? std::vector<Uploader>{Uploader::InvertsEverything, Uploader::Honest}
                                     : std::vector<Uploader>{Uploader::Honest, Uploader::InvertsEverything}});
    download.run();
    if (HasFatalFailure()) return;
    const std::string& out = download.client().output();
    EXPECT_TRUE(download.peer(inverter).corrupted()) << "the inverter was asked for data";
    EXPECT_NE(out.find("Dropped source inverter of big.bin: its data failed verification"), std::string::npos)
        << download.tail();
    EXPECT_EQ(out.find("Dropped source uploader"), std::string::npos) << download.tail();
    EXPECT_EQ(out.find("crumb hashes disagree"), std::string::npos) << download.tail();
    std::printf("%s: %.2f s, inverter sent %llu bytes\n", inverterFirst ? "inverter first" : "honest first",
                download.seconds(), static_cast<unsigned long long>(download.peer(inverter).bytesServed()));
}

INSTANTIATE_TEST_SUITE_P(BothOrders, ClientDownloadInverter, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "InverterFirst" : "HonestFirst";
                         });

TEST(ClientDownloadVerify, AOnePartFileAndALinkWithPartHashesCompleteAsBefore) {
    const Case cases[] = {
        {"small.bin", 3'000'000, {Uploader::Honest}},
        {"parts.bin", 20'000'000, {Uploader::Honest}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Download download(c);
        download.run();
    }
}

TEST(ClientDownloadVerify, AStateFileThatCannotBeRestoredIsListedUntilCancelled) {
    ClientHome home;
    ClientLaunch launch = home.launch({}, {{"oldStyleParts", "1"}});
    const std::string temp = home.file(".wendrel/temp");
    const auto listTemp = [&] {
        std::vector<std::string> names;
        if (DIR* d = ::opendir(temp.c_str())) {
            while (dirent* e = ::readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
            ::closedir(d);
        }
        return names;
    };
    const auto quit = [](ClientProcess& client) { ASSERT_TRUE(client.quit()) << client.output(); };
    {
        ClientProcess client(launch);
        ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
        client.send("dllink ql4z://|file|lost.bin|1000000|0123456789abcdef0123456789abcdef|\n");
        ASSERT_TRUE(client.waitForOutput("Downloading: lost.bin")) << client.output();
        quit(client);
    }
    // The data file is lost; its state file stays.
    std::string data;
    for (const std::string& name : listTemp())
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) data = temp + "/" + name;
    ASSERT_FALSE(data.empty());
    ASSERT_EQ(::unlink(data.c_str()), 0);
    const std::string met = data + ".met";
    ASSERT_EQ(::access(met.c_str(), F_OK), 0);

    for (int start = 0; start < 2; ++start) {
        ClientProcess client(launch);
        ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
        size_t from = client.output().size();
        client.send("vd\n");
        ASSERT_TRUE(client.waitForOutput(" sources: ", 10s, from)) << client.output();
        const std::string view = client.output().substr(from);
        EXPECT_NE(view.find("(1) lost.bin:"), std::string::npos) << view;
        EXPECT_NE(view.find("\t\tError loading.\t"), std::string::npos) << view;
        EXPECT_EQ(client.output().find("Download failed to load."), std::string::npos) << client.output();
        if (start == 0) {
            quit(client);
            EXPECT_EQ(::access(met.c_str(), F_OK), 0) << "kept for the next start";
            continue;
        }
        client.command("m 1 c!");
        EXPECT_TRUE(waitFor([&] { return client.command("vd").find("lost.bin:") == std::string::npos; }, 10s));
        EXPECT_NE(::access(met.c_str(), F_OK), 0);
        quit(client);
    }
    EXPECT_TRUE(listTemp().empty()) << listTemp().front();
}

TEST(ClientDownloadVerify, AfterARestartOneOfTwoRestoredDownloadsIsTheHighest) {
    ClientHome home;
    const auto highest = [](const std::string& view) {
        size_t n = 0;
        for (size_t at = view.find("\tHighest\n"); at != std::string::npos; at = view.find("\tHighest\n", at + 1)) ++n;
        return n;
    };
    const auto looking = [](const std::string& view) {
        return view.find(") a.bin:\n\t\tLooking...\t") != std::string::npos &&
               view.find(") b.bin:\n\t\tLooking...\t") != std::string::npos;
    };
    std::string view;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "started" : "restored");
        std::unique_ptr<ClientProcess> client = home.start();
        ASSERT_TRUE(client->waitForOutput(kGreeting)) << client->output();
        if (start == 0) {
            client->send("dllink ql4z://|file|a.bin|1000000|0123456789abcdef0123456789abcdef|\n");
            ASSERT_TRUE(client->waitForOutput("Downloading: a.bin")) << client->output();
            client->send("dllink ql4z://|file|b.bin|1000000|fedcba9876543210fedcba9876543210|\n");
            ASSERT_TRUE(client->waitForOutput("Downloading: b.bin")) << client->output();
        }
        // Restored, both are verified first ("Hashing..."), then look for
        // sources; the highest stays.
        EXPECT_TRUE(waitFor([&] { return looking(view = client->command("vd")); }, 20s, 100ms)) << view;
        EXPECT_EQ(highest(view), 1u) << view;
        ASSERT_TRUE(client->quit()) << client->output();
    }
}
