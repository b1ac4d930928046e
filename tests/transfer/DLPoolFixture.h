#pragma once
// A test fixture for transfer tests that run downloads through the pool: a
// fresh pool with ample free space, transfer messages and the hasher on a
// queue the test runs, a sandbox of directories and a capturing UI.
#include <gtest/gtest.h>

#include <cstdint>

#include "CapturingUI.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/msg/MessageQ.h"
#include "share/hash/HashThread.h"
#include "transfer/download/DLPool.h"
#include "transfer/gateway/TransferMessages.h"

class DLPoolFixture : public ::testing::Test {
protected:
    void SetUp() override {
        theDLPool().resetForTest();
        theDLPool().setFreeSpaceProbe([](const char*) { return uint64_t{1} << 40; });
        setTransferMessageQueue(&queue);
        HashThread::instance().setSleeps(0, 0);
        HashThread::instance().setMessageQueue(&queue);
    }
    void TearDown() override {
        // The hasher may still report a restored file: wait for it.
        waitFor([] { return HashThread::instance().idle(); });
        HashThread::instance().setMessageQueue(nullptr);
        theDLPool().removeAll();
        queue.runAll();
        theDLPool().resetForTest();
        setTransferMessageQueue(nullptr);
    }
    partialkit::Sandbox sandbox;
    MessageQ queue;
    CapturingUI ui;
};
