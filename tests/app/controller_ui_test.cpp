// The controller UI and its status push without sockets: a controller that
// keeps the bodies it is given, and the push stepped with chosen elapsed
// times.
#include "app/controller/ControllerProtocol.h"
#include "app/controller/GUIController.h"
#include "app/controller/TcpipUI.h"
#include "app/controller/UIStatusTask.h"
#include "i4min/file/i4_ram_file.h"
#include "net/frame/TCPPacket.h"
#include "transfer/upload/UploadPool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keeps every frame's body instead of sending it.
class CapturingController : public FlockController {
public:
    explicit CapturingController(TcpipUI& ui) : FlockController(nullptr, ui) {}
    void queuePacket(TCPPacket* packet) override
    {
        const int64_t size = packet->stream().size();
        bodies.emplace_back(reinterpret_cast<const char*>(packet->data()) + 5, size_t(size - 5));
        delete packet;
    }
    // Hands a request to the controller as the connection layer would.
    bool request(uint8_t opcode, const std::string& payload = "")
    {
        std::string bytes = payload;
        i4_ram_file_class stream(bytes.data(), int64_t(bytes.size()), 0);
        return processMessage(opcode, &stream);
    }
    std::vector<uint8_t> opcodes() const
    {
        std::vector<uint8_t> out;
        for (const std::string& b : bodies) out.push_back(uint8_t(b[0]));
        return out;
    }
    std::vector<std::string> bodies;
};

std::string str(const std::string& s) { return std::string{char(s.size() & 0xFF), char(s.size() >> 8)} + s; }

}  // namespace

TEST(UIStatusTask, PushesOnlyAfterMoreThanThePeriodAndOnlyWhatIsSubscribed)
{
    TcpipUI ui(nullptr);
    UIStatusTask task(ui, 3000);
    EXPECT_FALSE(task.doTask(5000));  // no controller: nothing

    CapturingController controller(ui);
    ASSERT_TRUE(ui.attachController(&controller));
    EXPECT_FALSE(task.doTask(5000));  // no subscription: nothing
    EXPECT_TRUE(controller.bodies.empty());

    ASSERT_TRUE(controller.request(ctl_op::kSubscribeDownloads));
    EXPECT_EQ(controller.opcodes(), (std::vector<uint8_t>{197}));  // at once
    task.restartPeriod();
    task.doTask(1000);
    task.doTask(2000);
    EXPECT_EQ(controller.bodies.size(), 1u);  // 3000 is not more than the period
    task.doTask(1);
    EXPECT_EQ(controller.opcodes(), (std::vector<uint8_t>{197, 197}));

    ASSERT_TRUE(controller.request(ctl_op::kSubscribeUploads));
    controller.bodies.clear();
    task.doTask(3001);
    EXPECT_EQ(controller.opcodes(), (std::vector<uint8_t>{200, 197}));

    // Unsubscribing one keeps the other.
    ASSERT_TRUE(controller.request(ctl_op::kUnsubscribeDownloads));
    controller.bodies.clear();
    task.doTask(3001);
    EXPECT_EQ(controller.opcodes(), (std::vector<uint8_t>{200}));
    ASSERT_TRUE(controller.request(ctl_op::kUnsubscribeUploads));
    controller.bodies.clear();
    task.doTask(10000);
    EXPECT_TRUE(controller.bodies.empty());
}

TEST(TcpipUI, LinesReachTheControllerFormattedOnceAndOnlyWhereTheyBelong)
{
    TcpipUI ui(nullptr);
    {
        CapturingController controller(ui);
        ASSERT_TRUE(ui.attachController(&controller));
        CapturingController second(ui);
        EXPECT_FALSE(ui.attachController(&second));

        ui.printLine("%s", "100% %s %d");
        ui.printAndLog("logged %d", 7);
        ui.printVerbose("verbose only");
        ui.printRaw("raw only");
        ui.printLine("%s", std::string(3000, 'z').c_str());
        ASSERT_EQ(controller.bodies.size(), 3u);
        EXPECT_EQ(controller.bodies[0], "\xb4" + str("100% %s %d"));
        EXPECT_EQ(controller.bodies[1], "\xb5" + str("logged 7"));
        EXPECT_EQ(controller.bodies[2].size(), 3u + 2047);
        EXPECT_TRUE(second.bodies.empty());

        ui.friendsChanged();
        ui.hashingFile("song.mp3");
        EXPECT_EQ(controller.bodies[3], "\xab");
        EXPECT_EQ(controller.bodies[4], "\xc3" + str("song.mp3"));
    }
    // The controller detached itself as it went.
    EXPECT_FALSE(ui.hasController());
    ui.printLine("nobody listens");
    EXPECT_FALSE(ui.sendToController("x"));
}

TEST(TcpipUI, RequestsThatNeedNoStateAnswerAtOnce)
{
    // The upload pool stands before any controller, as in the client (its
    // new slots are reported as they are made).
    theUploadPool();
    TcpipUI ui(nullptr);
    CapturingController controller(ui);
    ASSERT_TRUE(ui.attachController(&controller));
    ASSERT_TRUE(controller.request(ctl_op::kGetStatus));
    ASSERT_TRUE(controller.request(ctl_op::kGetDiskStatus));
    ASSERT_TRUE(controller.request(ctl_op::kGetSharedDirs));
    ASSERT_TRUE(controller.request(ctl_op::kGetSharedFiles));
    ASSERT_TRUE(controller.request(ctl_op::kSubscribeUploads));
    EXPECT_EQ(controller.opcodes(), (std::vector<uint8_t>{199, 175, 172, 173, 200}));
    EXPECT_EQ(controller.bodies[1].size(), 21u);
    EXPECT_EQ(controller.bodies[2], std::string("\xac\x00\x00", 3));
    EXPECT_EQ(controller.bodies[3], std::string("\xad\x00\x00\x00\x00", 5));
    const size_t slots = theUploadPool().activeSlots().size();
    ASSERT_EQ(controller.bodies[4].size(), 3 + 8 * slots);
    EXPECT_EQ(uint8_t(controller.bodies[4][1]), slots);
    // Slot ids are even, download ids odd: never the same.
    for (size_t i = 0; i < slots; ++i) EXPECT_EQ(uint8_t(controller.bodies[4][3 + 8 * i]) % 2, 0);
    // A cut request closes the connection (false); the rest are kept.
    EXPECT_FALSE(controller.request(ctl_op::kPause, "short"));
    EXPECT_TRUE(controller.request(ctl_op::kPause, std::string(16, '\x07')));  // no such download
    EXPECT_TRUE(controller.request(ctl_op::kIgnored212));
}
