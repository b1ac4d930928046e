// The client started as root with "--user=nobody --chroot=<jail>": it looks
// the user up before entering the jail, drops to it, and keeps its settings
// in the user's home as seen inside the jail. The jail holds nothing but
// that home: no /proc, no /etc, no /dev. The client must still greet the
// peers at its door and download from a peer.
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using transferkit::kGreeting;
using transferkit::readFile;

constexpr uint64_t kSize = 3'000'000;

// Makes every directory of `path` below `top` that is missing (mode 0755).
void makeDirectories(const std::string& top, const std::string& path) {
    for (size_t at = top.size() + 1; at <= path.size(); ++at)
        if (at == path.size() || path[at] == '/') ::mkdir(path.substr(0, at).c_str(), 0755);
}

// The environment of a sanitized client in the jail: the leak check at exit
// reads the thread list from /proc, which the jail lacks.
std::string sanitizerOptionsWithoutLeakCheck() {
    const char* given = std::getenv("ASAN_OPTIONS");
    std::string options = given ? given : "";
    if (!options.empty()) options += ':';
    return options + "detect_leaks=0";
}

}  // namespace

TEST(ClientJail, AsNobodyInAnEmptyJailItGreetsPeersAndDownloads) {
    if (::geteuid() != 0) GTEST_SKIP() << "--user and --chroot need root";
    const passwd* entry = ::getpwnam("nobody");
    if (!entry) GTEST_SKIP() << "no user nobody here";
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    const std::string home = entry->pw_dir;  // taken inside the jail
    ASSERT_FALSE(home.empty());
    ASSERT_EQ(home[0], '/');

    // The jail: its top directory open to nobody, and nobody's home inside
    // it with a settings directory that names a free door port.
    TempDir jail;
    ASSERT_EQ(::chmod(jail.path().c_str(), 0755), 0);
    const std::string homeInJail = jail.path() + home;
    makeDirectories(jail.path(), homeInJail);
    const std::string settings = homeInJail + "/.wendrel";
    ASSERT_EQ(::mkdir(settings.c_str(), 0700), 0);
    const uint16_t door = transferkit::freePort();
    {
        TempDir scratch;
        scratch.write("pref.xml",
                      "<AppOptions>\n<doorPort>" + std::to_string(door) + "</doorPort>\n</AppOptions>\n");
        ASSERT_EQ(::rename(scratch.file("pref.xml").c_str(), (settings + "/pref.xml").c_str()), 0);
    }
    for (const std::string& path : {homeInJail, settings, settings + "/pref.xml"})
        ASSERT_EQ(::chown(path.c_str(), uid, gid), 0) << path;

    TempDir served;
    const std::string servedPath = served.file("served.bin");
    transferkit::writeRandomFile(servedPath, kSize, 35);
    const scripted::FileHashes hashes = scripted::FileHashes::of(servedPath);
    scripted::ScriptedPeer uploader(transferkit::servingPeer(servedPath, hashes, 1));

    ClientLaunch launch;
    launch.arguments = {"--user=nobody", "--chroot=" + jail.path()};
    launch.home = home;
    launch.doorPort = "";  // seeded above, inside the jail
    launch.environment = {{"ASAN_OPTIONS", sanitizerOptionsWithoutLeakCheck()}};
    ClientProcess client(launch);
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output() << client.errors();
    EXPECT_NE(client.output().find("[--- Storing settings in '" + home + "/.wendrel' ---]"), std::string::npos)
        << client.output();
    EXPECT_EQ(client.output().find("Warning: the descriptor limit"), std::string::npos) << client.output();
    struct stat proc {};
    ASSERT_NE(::stat((jail.path() + "/proc").c_str(), &proc), 0) << "the jail has a /proc";

    // A peer at the door gets the hello answered.
    scripted::PeerOptions callerOptions = transferkit::servingPeer(servedPath, hashes, 2);
    scripted::ScriptedPeer caller(callerOptions);
    EXPECT_NE(caller.connectTo(door), nullptr) << client.tail();

    // An outgoing connection: the file comes whole into the incoming
    // directory inside the jail, written as nobody.
    client.send("dllink " + transferkit::fileLink(hashes, {uploader.locator()}) + "\n");
    ASSERT_TRUE(client.waitForOutput("Downloading: big.bin")) << client.tail();
    const std::string target = settings + "/incoming/big.bin";
    ASSERT_TRUE(waitFor([&] {
        struct stat st {};
        return ::stat(target.c_str(), &st) == 0 && uint64_t(st.st_size) == kSize;
    }, 60s)) << client.tail();
    EXPECT_TRUE(readFile(target) == readFile(servedPath)) << "the downloaded file differs";
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);

    ASSERT_TRUE(client.quit()) << client.tail();
    EXPECT_EQ(client.exitCode(), 0) << client.errors();
}
