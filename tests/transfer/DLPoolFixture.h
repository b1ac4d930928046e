#pragma once
// A test fixture for transfer tests that run downloads through the pool: a
// pool of its own with ample free space, transfer messages and the hasher on a
// queue the test runs, a sandbox of directories and a capturing UI.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "CapturingUI.h"
#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/msg/MessageQ.h"
#include "share/hash/HashThread.h"
#include "share/records/FileMeta.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/gateway/TransferMessages.h"

class DLPoolFixture : public ::testing::Test {
protected:
    void SetUp() override {
        pool->setFreeSpaceProbe(freeSpace);
        setTransferMessageQueue(&queue);
        HashThread::instance().setSleeps(0, 0);
        HashThread::instance().setMessageQueue(&queue);
    }
    void TearDown() override {
        // The hasher may still report a restored file: wait for it.
        waitFor([] { return HashThread::instance().idle(); });
        HashThread::instance().setMessageQueue(nullptr);
        pool->removeAll();
        queue.runAll();
        setTransferMessageQueue(nullptr);
    }
    // Starts a download of given in the pool and runs the pool once; the
    // pool holds the only reference.
    Download* startOne(const FileMeta& given) {
        FileMeta meta = given;
        EXPECT_EQ(pool->startDownload(&meta, sandbox.incoming.c_str(), nullptr), DLPool::kStarted);
        Download* d = pool->findDownload(meta.getHash());
        d->release();
        pool->doTask(1);
        return d;
    }
    // A fresh pool, as after a restart of the program (the caller emptied
    // the old one, which stays alive for the downloads and messages that
    // still name it).
    void restartPool() {
        pool = &pools.emplace_back();
        pool->setFreeSpaceProbe(freeSpace);
    }

    // The program ends and starts again with the temp directory: the pool
    // is emptied, a fresh one restores the downloads and the hasher checks
    // them. The one download restored (a reference the caller releases), or
    // null when there is not exactly one.
    Download* restartWithOneDownload() {
        pool->removeAll();
        queue.runAll();
        restartPool();
        pool->loadTemps(sandbox.temp.c_str());
        if (pool->downloadCount() != 1u) return nullptr;
        Download* d = pool->downloadAt(0);
        EXPECT_TRUE(waitFor([] { return HashThread::instance().idle(); }));
        queue.runAll();
        return d;
    }

    // d has no gap left: waits until it is no longer looking for sources,
    // for its completion and for the pool's messages; answers whether the
    // incoming directory holds data under name.
    bool completesWith(Download* d, const std::string& name, const std::vector<unsigned char>& data) {
        EXPECT_TRUE(waitFor([&] {
            d->tick(1);
            return d->getStatus() != kDlLooking;
        }));
        d->waitForCompletion();
        queue.runAll();
        return partialkit::sameBytes(sandbox.incoming + "/" + name, data);
    }

    DLPool::FreeSpaceProbe freeSpace = [](const char*) { return uint64_t{1} << 40; };
    partialkit::Sandbox sandbox;
    // Before the queue: messages left in it name a pool.
    std::list<DLPool> pools;
    DLPool* pool = &pools.emplace_back();
    MessageQ queue;
    CapturingUI ui;
};
