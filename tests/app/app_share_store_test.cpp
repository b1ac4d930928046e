// The client application starts the share store with its other parts: the
// shared directories of "share.dat" are hashed in the background and the
// known files are saved at shutdown.
#include "app/WendrelApp.h"
#include "core/lists/LL.h"
#include "i4min/string/i4_str.h"
#include "share/store/BCPAccessGateway.h"
#include "share/records/FileList.h"

#include "TempDir.h"
#include "WorkingTempDir.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// "share.dat": each path as a 16-bit little-endian length and its bytes.
std::string shareList(const std::string& path) {
    std::string bytes;
    bytes += static_cast<char>(path.size() & 0xFF);
    bytes += static_cast<char>(path.size() >> 8);
    return bytes + path;
}

TEST(WendrelAppShareStore, HashesTheSharedDirectoriesAndSavesKnownFilesAtShutdown) {
    WorkingTempDir dir;

    dir.write("pref.xml", "<AppOptions>\n<doorPort>0</doorPort>\n</AppOptions>\n");
    ASSERT_EQ(mkdir(dir.file("music").c_str(), 0755), 0);
    dir.write("music/first song.txt", "la la la");
    dir.write("share.dat", shareList(dir.file("music")));
    {
        i4_str program("wendrel");
        LL arguments;
        arguments.append(&program);
        WendrelApp app(&arguments, nullptr);
        app.startServices();
        app.start();
        EXPECT_TRUE(waitFor([&] { return app.shareStore()->sharedFiles().count() == 1; }, 30s));
        app.setRunning(false);
        app.shutdown();
    }
    std::string known = dir.read("known.met");
    ASSERT_FALSE(known.empty());
    EXPECT_EQ(known[0], '\x0e');
    EXPECT_NE(known.find("first song.txt"), std::string::npos);
    // The transfer side shares the incoming directory at start.
    EXPECT_EQ(dir.read("share.dat"), shareList(dir.file("incoming")) + shareList(dir.file("music")));
}

}  // namespace
