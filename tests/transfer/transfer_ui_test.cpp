#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CapturingUI.h"
#include "core/ui/AppUI.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "share/store/ShareHooks.h"
#include "transfer/TransferUI.h"

namespace {

// Shows what the hasher and the friend list report.
class RecordingUI : public TransferUI {
public:
    void hashingFile(const char* text) override { hashing.push_back(text); }
    void friendsChanged() override { ++friends; }
    std::vector<std::string> hashing;
    int friends = 0;
};

TEST(TransferUI, TheNewestUIIsTheOneTold) {
    RecordingUI first;
    EXPECT_EQ(currentTransferUI(), &first);
    {
        RecordingUI second;
        EXPECT_EQ(currentTransferUI(), &second);
        currentTransferUI()->friendsChanged();
        // The share store reaches the same UI through its own interface.
        currentShareUI()->showHashing("a.avi");
        EXPECT_EQ(second.friends, 1);
        EXPECT_EQ(second.hashing, std::vector<std::string>{"a.avi"});
        EXPECT_EQ(first.friends, 0);
        EXPECT_TRUE(first.hashing.empty());

        first.makeCurrent();
        EXPECT_EQ(currentTransferUI(), &first);
        EXPECT_EQ(currentShareUI(), &first);
    }
    // Destroying a UI that is not current leaves the current one.
    EXPECT_EQ(currentTransferUI(), &first);
}

TEST(TransferUI, ADestroyedCurrentUIIsNoLongerCalled) {
    {
        RecordingUI ui;
        ASSERT_EQ(currentTransferUI(), &ui);
    }
    EXPECT_EQ(currentTransferUI(), nullptr);
    EXPECT_EQ(currentShareUI(), nullptr);
}

TEST(TransferUI, DefaultsShowNothingAndFreeTheHashedList) {
    CapturingUI console;
    TransferUI ui;
    // Everything but cantListenOnPort and sharedFilesHashed does nothing.
    ui.serviceCountChanged(3);
    ui.downloadAdded(nullptr);
    ui.downloadRemoved(nullptr);
    ui.uploadSlotRemoved(nullptr);
    ui.uploadSlotChanged(nullptr);
    ui.friendsChanged();
    ui.peerConnected(nullptr);
    ui.peerDisconnected(nullptr, 1, 2);
    ui.gotFriendFiles(nullptr, "dir", nullptr);
    ui.gotFriendDirs(nullptr, nullptr);
    ui.friendGivesNoFiles(nullptr);
    ui.hashingFile("None.");
    ui.fileUpdated(nullptr);
    ui.privateMessage(nullptr, "Is not accepting calls.");
    ui.messageRecordChanged(nullptr);
    EXPECT_TRUE(console.lines.empty());

    // The list and its records belong to the UI (the leak checker of the
    // sanitizer build sees them otherwise).
    auto* list = new FileList();
    auto* record = new FileMeta();
    record->setName("x.bin");
    list->add(record);
    currentShareUI()->setSharedFiles(list);
    ui.sharedFilesHashed(nullptr);
}

TEST(TransferUI, CantListenOnPortPrintsTheTwoLines) {
    CapturingUI console;
    TransferUI ui;
    ui.cantListenOnPort();
    ASSERT_EQ(console.lines.size(), 2u);
    EXPECT_EQ(console.lines[0], "ERROR: can't listen on port 0.");
    EXPECT_EQ(console.lines[1], "Port is probably in use.\nChange port by typing: 'port ####' at the prompt.");
}

}  // namespace
