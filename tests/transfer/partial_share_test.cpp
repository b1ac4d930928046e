// A partial file with the share store around it: shared as an incomplete
// file while it downloads, a known and shared file in the incoming directory
// once finished, and verified by the store's hasher after a restart.
#include <gtest/gtest.h>

#include <memory>

#include "PartialTestKit.h"
#include "WaitFor.h"
#include "core/app/Application.h"
#include "share/hash/HashThread.h"
#include "share/records/FileList.h"
#include "share/store/BCPAccessGateway.h"
#include "share/store/ShareList.h"

using namespace partialkit;

namespace {

class PartialShare : public ::testing::Test {
protected:
    PartialShare() {
        hasher.setSleeps(0, 0);
        store = std::make_unique<BCPAccessGateway>(nullptr, &hasher);
        owner.addRef();  // held by the test: the hasher's references never free it
    }
    ~PartialShare() override {
        hasher.shutdown();
        app.messageQ().runAll();
        store.reset();
    }

    Sandbox box;
    Application app;
    HashThread hasher;
    std::unique_ptr<BCPAccessGateway> store;
    TestOwner owner;
};

// Held by the test, released at the end.
struct Held {
    explicit Held(PartialFile* f) : file(f) { file->addRef(); }
    ~Held() { file->release(); }
    PartialFile* operator->() const { return file; }
    PartialFile* file;
};

}  // namespace

TEST_F(PartialShare, IncompleteWhileDownloadingThenKnownAndShared) {
    const auto data = makeData(kPartSize + 1000, 21);
    const FileMeta meta = makeMeta("shared.bin", data);
    Held file(new CompPartialFile(&owner));
    ASSERT_TRUE(file->create(meta, nullptr, store.get()));
    app.messageQ().runAll();  // the share entry is made on the task thread
    FileList* incomplete = store->shareList().findDirectory(ShareList::kIncompleteName);
    ASSERT_NE(incomplete, nullptr);
    ASSERT_NE(incomplete->findByHash(meta.getHash()), nullptr);
    EXPECT_TRUE(incomplete->findByHash(meta.getHash())->getPath().isEmpty());

    file->write(data.data(), 0, data.size());
    ASSERT_TRUE(file->complete());
    app.messageQ().runAll();  // FinishPartialMQM, then AddFileMQM
    const std::string finished = box.incoming + "/shared.bin";
    EXPECT_TRUE(sameBytes(finished, data));
    {
        std::lock_guard<i4_recursive_lock> hold(store->knownFiles().lock());
        FileMeta* known = store->knownFiles().findByHash(meta.getHash());
        ASSERT_NE(known, nullptr);
        EXPECT_STREQ(known->getPath().c_str(), finished.c_str());
        EXPECT_EQ(known->getSize(), data.size());
    }
    FileMeta* shared = store->findSharedByHash(meta.getHash());
    ASSERT_NE(shared, nullptr);
    EXPECT_STREQ(shared->getPath().c_str(), finished.c_str());
}

TEST_F(PartialShare, TheHasherVerifiesALoadedDownload) {
    const auto data = makeData(3 * kCrumbSize + 7, 22);
    std::string met;
    {
        Held file(new PartialFile(&owner));
        ASSERT_TRUE(file->create(makeMeta("h.bin", data), nullptr, store.get()));
        file->write(data.data(), 0, 2 * kCrumbSize + 5);
        ASSERT_TRUE(file->save());
        met = file->metPath();
    }
    Held loaded(PartialFileLoader::load(met.c_str(), &owner));
    ASSERT_NE(loaded.file, nullptr);
    EXPECT_EQ(loaded->accessInterface(), store.get());
    hasher.addPartialFile(loaded.file);
    ASSERT_TRUE(waitFor([&] { return hasher.idle() && app.messageQ().pending() > 0; }));
    app.messageQ().runAll();
    EXPECT_EQ(owner.hashResults, std::vector<uint8_t>{1});
    EXPECT_TRUE(loaded->crumbVerified(0));
    EXPECT_TRUE(loaded->crumbVerified(1));
    EXPECT_FALSE(loaded->crumbVerified(2));
    EXPECT_EQ(loaded.file->refCount(), 1);
}
