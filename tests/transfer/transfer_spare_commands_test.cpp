// The transfer commands that no command table holds, run against a real
// download, an upload pool and two recording connections.
#include "transfer/gateway/TransferSpareCommands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "SourceTestKit.h"
#include "core/app/UserCommand.h"
#include "transfer/upload/UploadPool.h"

namespace {

// The base fixture supplies the pool, the download and the captured output. Both connections are
// added to the service by address, so TearDown removes them while service and connections still
// exist.
class SpareCommands : public srckit::DownloadFixture {
protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        // Three full crumbs and 100 bytes more make a fourth, short crumb, so the printed progress
        // has an uneven last entry to check.
        makeDownload(3 * kCrumbSize + 100, 7, true);
        // The order of adding fixes the peer index the ping command takes: first is 1, second is
        // 2.
        service.addConnection(&first);
        service.addConnection(&second);
    }
    void TearDown() override {
        service.removeConnection(&first);
        service.removeConnection(&second);
        DownloadFixture::TearDown();
    }
    // Runs the line; what it printed.
    std::string run(ServantCommand& command, const std::string& line) {
        // Cleared before each run, so the returned text belongs to this command alone.
        ui.all.clear();
        UserCommand c(line.c_str());
        command.execute(c);
        return ui.all;
    }

    srckit::ScriptedService service;
    srckit::RecordingConnection first{srckit::peerUser(1, true)};
    srckit::RecordingConnection second{srckit::peerUser(2, true)};
    UploadPool uploads;
};

}  // namespace

TEST_F(SpareCommands, EachCommandAnswersItsArguments) {
    ViewGapsSC gaps("gaps", *pool);
    ViewUploadSlotsSC slots("slots", uploads);
    PingPeerSC ping("ping", &service);
    KickPeerSC kick("kick");
    ResetDownloadSC reset("reset");
    // Nothing has arrived yet, so one gap covers the file from 0 to its size.
    const std::string whole = "(1) (0-" + std::to_string(download->fileSize()) + ")";
    const std::string lastCrumb =
        "3) 0 (" + std::to_string(3 * kCrumbSize) + "-" + std::to_string(download->fileSize()) + ")";

    struct Case {
        ServantCommand* command;
        std::string line;
        // An empty list is a claim too: the command must print nothing.
        std::vector<std::string> printed;  // in this order
        const char* firstFrame;            // the ping frame each connection got, as hex ("" none)
        const char* secondFrame;
    };
    // Peer indexes count from 1, so with two connections both 0 and 3 are rejected, like a missing
    // or non-numeric argument. A hash that is absent or too short is invalid, while a full-length
    // one that matches no download gets a different answer.
    const Case cases[] = {
        {&gaps, "gaps", {"Invalid hash"}, "", ""},
        {&gaps, "gaps 1234", {"Invalid hash"}, "", ""},
        {&gaps, "gaps " + std::string(32, '0'), {"Not downloading this file"}, "", ""},
        {&gaps, "gaps " + hashHex(), {"\nPartial File:", "#   (start- end)", whole, "Download Progress:", "Progress Array:", lastCrumb}, "", ""},
        {&slots, "slots", {"Upload Slots:", "Waiting Uploads:"}, "", ""},
        {&ping, "ping", {"invalid peer index:"}, "", ""},
        {&ping, "ping x", {"invalid peer index:"}, "", ""},
        {&ping, "ping 0", {"invalid peer index:"}, "", ""},
        {&ping, "ping 3", {"invalid peer index:"}, "", ""},
        {&ping, "ping 2", {}, "", "e30100000062"},
        {&ping, "ping 1", {}, "e30100000062", ""},
        {&kick, "kick 1", {}, "", ""},
        {&reset, "reset 1", {}, "", ""},
    };
    for (const Case& c : cases) {
        const std::string out = run(*c.command, c.line);
        size_t at = 0;
        for (const std::string& p : c.printed) {
            const size_t found = out.find(p, at);
            ASSERT_NE(found, std::string::npos) << c.line << ": no \"" << p << "\" in order in:\n" << out;
            // Moving past each match makes the order count: a text that appears only before the
            // previous match is not found.
            at = found + p.size();
        }
        if (c.printed.empty()) {
            EXPECT_EQ(out, "") << c.line;
        }
        // Both connections are read for every case, so a ping that reached the wrong peer, or a
        // frame sent by another command, fails here.
        const std::vector<std::string> one = first.take();
        const std::vector<std::string> two = second.take();
        // The "" mark turns into an empty list, not a list holding one empty frame, so it demands
        // that nothing was sent.
        EXPECT_EQ(one, *c.firstFrame ? std::vector<std::string>{c.firstFrame} : std::vector<std::string>{}) << c.line;
        EXPECT_EQ(two, *c.secondFrame ? std::vector<std::string>{c.secondFrame} : std::vector<std::string>{}) << c.line;
    }
}
