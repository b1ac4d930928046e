// Uploads that a protocol handler serves through the core: a test handler
// asks CoreInterface::makeUpload for a shared file and for a partial file;
// its bytes are clocked by the fake connection and charged to the upload
// budget (a stepped clock with a 500 KB/s limit), the slot refuses a second
// upload and files we don't have. Also the protocol manager's own table.
#include "CapturingUI.h"
#include "SourceTestKit.h"

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "OneFileStore.h"
#include "net/ByteBudgets.h"
#include "net/pool/STSocketPool.h"
#include "share/store/AccessGateway.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/handlers/HandlerInterfaces.h"
#include "transfer/handlers/OtherUpload.h"
#include "transfer/handlers/OtherUploadSlot.h"
#include "transfer/handlers/ProtocolManager.h"
#include "transfer/handlers/SimplePluginUpload.h"
#include "transfer/partial/PartialFile.h"

using namespace srckit;

namespace {

constexpr uint64_t kPart = 9'728'000;


// The handler's upload: moves as much as the budget lets through, reading
// the file through the core's upload interface.
class GreedyUpload : public IHandlerUpload {
public:
    explicit GreedyUpload(UploadInterface* file) : file_(file) {}
    void getPeer(UserMeta& out) override {
        out.setAddress(0x0100007F);
        out.setPort(4242);
    }
    bool moveData(int32_t, int64_t budget, int64_t& moved) override {
        moved = 0;
        const uint64_t size = file_->getFileSize();
        uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(budget), size - position);
        if (limit != 0) n = std::min<uint64_t>(n, limit - position);
        if (n > 0) {
            std::vector<uint8_t> buffer(n);
            if (!file_->fillBuffer(buffer.data(), position, position + n)) return false;
            received.append(reinterpret_cast<const char*>(buffer.data()), n);
            position += n;
            moved = static_cast<int64_t>(n);
        }
        return position < (limit != 0 ? limit : size);
    }
    UploadInterface* file_;
    uint64_t position = 0;
    uint64_t limit = 0;  // stop there (0: the whole file)
    std::string received;
};

class TestConnection : public IHandlerConnection {
public:
    IHandlerUpload* openUpload(UploadInterface* file, const char* argument) override {
        arguments.push_back(argument);
        if (refuse) return nullptr;
        last = new GreedyUpload(file);
        last->limit = limit;
        return last;
    }
    void closeUpload(IHandlerUpload* upload) override {
        ++closed;
        delete upload;
        last = nullptr;
    }
    std::vector<std::string> arguments;
    GreedyUpload* last = nullptr;
    uint64_t limit = 0;
    int closed = 0;
    bool refuse = false;
};

class TestHandler : public IProtocolHandler {
public:
    void setCore(CoreInterface* c) override { core = c; }
    const char* getName() override { return "TestHandler"; }
    void start() override { ++started; }
    void tick(int32_t ms) override { ticked += ms; }
    CoreInterface* core = nullptr;
    int started = 0;
    int32_t ticked = 0;
};

// Answers no interface at all.
class Stranger : public IProtocolHandler {
public:
    bool supportsInterface(const char*) override { return false; }
};

class HandlerUpload : public DownloadFixture {
protected:
    void SetUp() override {
        DownloadFixture::SetUp();
        shared = partialkit::makeData(3 * 1'000'000 + 77, 5);
        path = sandbox.dir.path() + "/shared.bin";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(shared.data()),
                                                    static_cast<std::streamsize>(shared.size()));
        store.file = partialkit::makeMeta("shared.bin", shared);
        store.file.setPath(path.c_str());
        theProtocolManager().registerHandler(&handler);
        // The handler slot finds our downloads through the gateway.
        gateway = std::make_unique<TransferGatewayImp>(nullptr, nullptr);
        pool = &gateway->downloads();
    }
    void TearDown() override {
        theOtherUploadSlot().shutdown();
        theProtocolManager().unregisterHandler(&handler);
        DownloadFixture::TearDown();
        gateway.reset();
    }
    // One step of the socket pool: the budget refilled for ms at the limit,
    // then the handler's connection clocked.
    void clock(int32_t ms, double limitKBps) {
        uploadBudget = STSocketPool::budgetFor(limitKBps, ms);
        OtherUpload* upload = theOtherUploadSlot().upload();
        if (upload != nullptr && upload->fakeConnection() != nullptr) upload->fakeConnection()->clockTick(ms);
        theOtherUploadSlot().tick(ms);
    }

    OneFileStore store;
    std::unique_ptr<TransferGatewayImp> gateway;
    TestHandler handler;
    TestConnection connection;
    std::vector<unsigned char> shared;
    std::string path;
};

}  // namespace

TEST_F(HandlerUpload, ASharedFileGoesOutAtTheUploadLimitAndTheSlotTakesOneUploadAtATime) {
    SlotEventsUI slotEvents;
    // The UI hears of the handler slot itself, whenever it is claimed or ends.
    const std::vector<SlotEventsUI::Event> slotChanged{{'c', &theOtherUploadSlot()}};
    ASSERT_NE(handler.core, nullptr);
    EXPECT_EQ(handler.started, 1);
    handler.core->makeUpload(&connection, 1, store.file.getHash().data(), "shared-arg");
    EXPECT_TRUE(theOtherUploadSlot().isFree()) << "the request runs later, on the task thread";
    queue.runAll();
    ASSERT_FALSE(theOtherUploadSlot().isFree());
    EXPECT_EQ(slotEvents.take(), slotChanged);
    ASSERT_NE(connection.last, nullptr);
    EXPECT_EQ(connection.arguments, std::vector<std::string>{"shared-arg"});
    EXPECT_EQ(theOtherUploadSlot().getFileName(), "shared.bin");

    // A second upload while the slot is taken.
    handler.core->makeUpload(&connection, 2, store.file.getHash().data(), "again");
    queue.runAll();
    EXPECT_TRUE(ui.printed("Plugin upload slot already taken."));
    EXPECT_EQ(connection.arguments.size(), 1u);

    // 500 KB/s in 50 ms steps: each simulated second lets through its
    // 500,000 bytes within 1 %.
    constexpr double kLimit = 500.0;
    uint64_t before = 0;
    for (int second = 0; second < 5; ++second) {
        for (int step = 0; step < 20; ++step) clock(50, kLimit);
        const uint64_t sent = theOtherUploadSlot().getBytesSent();
        EXPECT_NEAR(static_cast<double>(sent - before), 500'000.0, 5'000.0) << "second " << second;
        before = sent;
    }
    EXPECT_EQ(connection.last->received, std::string(shared.begin(), shared.begin() + static_cast<long>(before)));
    EXPECT_LE(uploadBudget, 25'000);  // the step's budget was spent

    // To the end: the handler answers false and the slot is free again.
    for (int i = 0; i < 400 && !theOtherUploadSlot().isFree(); ++i) clock(50, kLimit);
    EXPECT_TRUE(theOtherUploadSlot().isFree());
    EXPECT_EQ(slotEvents.take(), slotChanged);
    EXPECT_EQ(connection.closed, 1);
}

TEST_F(HandlerUpload, FilesWeDoNotHaveAreRefusedAndARefusingHandlerLeavesTheSlotEmpty) {
    Hash128 unknown;
    unknown.data()[0] = 0x42;
    handler.core->makeUpload(&connection, 1, unknown.data(), "x");
    queue.runAll();
    EXPECT_TRUE(ui.printed("Plugin asking to upload a file we don't have."));
    EXPECT_TRUE(theOtherUploadSlot().isFree());

    connection.refuse = true;
    handler.core->makeUpload(&connection, 1, store.file.getHash().data(), "x");
    queue.runAll();
    EXPECT_TRUE(theOtherUploadSlot().isFree());
    EXPECT_EQ(connection.arguments.size(), 1u);

    // No handler connection: the slot is not taken either.
    handler.core->makeUpload(nullptr, 1, store.file.getHash().data(), "x");
    queue.runAll();
    EXPECT_TRUE(theOtherUploadSlot().isFree());
}

TEST_F(HandlerUpload, APartialFileServesOnlyWhatIsThere) {
    makeDownload(2 * kPart, 9, true);
    PartialFile* partial = download->partialFile();
    ASSERT_NE(partial, nullptr);
    // The first part arrives; the second is missing.
    ASSERT_TRUE(partial->write(data.data(), 0, kPart));
    queue.runAll();
    connection.limit = kPart;
    handler.core->makeUpload(&connection, 1, meta.getHash().data(), "part");
    queue.runAll();
    ASSERT_FALSE(theOtherUploadSlot().isFree());
    auto* upload = dynamic_cast<PartOtherUpload*>(theOtherUploadSlot().upload());
    ASSERT_NE(upload, nullptr);
    // The handler's view offers the parts that are there.
    std::vector<uint8_t> map;
    ASSERT_NE(connection.last, nullptr);
    connection.last->file_->getPartMap(map);
    EXPECT_EQ(map, (std::vector<uint8_t>{1, 0}));
    for (int i = 0; i < 100 && !theOtherUploadSlot().isFree(); ++i) clock(100, 0.0);
    EXPECT_TRUE(theOtherUploadSlot().isFree());
    ASSERT_EQ(connection.closed, 1);

    // The core's read handle: present bytes read, missing ones refused.
    std::unique_ptr<UploadInterface> handle(handler.core->openSharedFile(meta.getHash().data()));
    ASSERT_NE(handle, nullptr);
    std::vector<uint8_t> buffer(1000);
    EXPECT_TRUE(handle->fillBuffer(buffer.data(), 5000, 6000));
    EXPECT_EQ(0, std::memcmp(buffer.data(), data.data() + 5000, 1000));
    EXPECT_FALSE(handle->fillBuffer(buffer.data(), kPart + 10, kPart + 1010));
    EXPECT_TRUE(ui.printed("Part not there"));
}

// An upload of a download with no partial file reads nothing: it offers no
// part, whatever the file's size.
TEST_F(HandlerUpload, AnUploadWithNoPartialFileOffersNoPart) {
    for (const uint64_t size : {uint64_t{1}, kPart, 2 * kPart + 5}) {
        PartOtherUpload upload(meta.getHash(), "part", size, nullptr, nullptr);
        std::vector<uint8_t> map{1, 1, 1, 1};  // left over from before: replaced
        upload.getPartMap(map);
        EXPECT_EQ(map, std::vector<uint8_t>(partCount(size), 0)) << size;
        uint8_t buffer[16];
        EXPECT_FALSE(upload.fillBuffer(buffer, 0, sizeof buffer)) << size;
    }
}

TEST_F(HandlerUpload, TheHandlersViewOfAnUploadOffersItsPartMapAndRaisesItsPriority) {
    handler.core->makeUpload(&connection, 1, store.file.getHash().data(), "view");
    queue.runAll();
    Upload* upload = theOtherUploadSlot().upload();
    ASSERT_NE(upload, nullptr);
    ASSERT_NE(connection.last, nullptr);
    UploadInterface* view = connection.last->file_;
    std::vector<uint8_t> map;
    view->getPartMap(map);
    EXPECT_EQ(map, std::vector<uint8_t>(partCount(shared.size()), 1));

    // The priority the view raises is the one the upload ranks by.
    const int32_t before = upload->getRank();
    EXPECT_EQ(view->addPriority(5), before + 5);
    EXPECT_EQ(view->addPriority(-2), before + 3);
    EXPECT_EQ(upload->getRank(), before + 3);

    // A read handle has neither.
    std::unique_ptr<UploadInterface> handle(handler.core->openSharedFile(store.file.getHash().data()));
    ASSERT_NE(handle, nullptr);
    handle->getPartMap(map);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(handle->addPriority(5), 0);
}

TEST_F(HandlerUpload, TheCoreHandsOutSharedFilesAndItsOwnValues) {
    std::unique_ptr<UploadInterface> handle(handler.core->openSharedFile(store.file.getHash().data()));
    ASSERT_NE(handle, nullptr);
    EXPECT_STREQ(handle->getFileName(), "shared.bin");
    EXPECT_EQ(handle->getFileSize(), shared.size());
    std::vector<uint8_t> buffer(100);
    EXPECT_TRUE(handle->fillBuffer(buffer.data(), shared.size() - 100, shared.size()));
    EXPECT_EQ(0, std::memcmp(buffer.data(), shared.data() + shared.size() - 100, 100));
    EXPECT_FALSE(handle->fillBuffer(buffer.data(), shared.size() - 50, shared.size() + 50));
    EXPECT_TRUE(ui.printed("Not all read: "));

    uint8_t hash[16];
    EXPECT_TRUE(handler.core->hashFromText("000102030405060708090a0b0c0d0e0f", hash));
    EXPECT_EQ(hash[15], 0x0F);
    EXPECT_FALSE(handler.core->hashFromText("0001", hash));
    EXPECT_FALSE(handler.core->hashFromText("zz0102030405060708090a0b0c0d0e0f", hash));
    const std::string dir = handler.core->getPluginDir();
    EXPECT_EQ(dir.substr(dir.size() - 8), "/plugins");
}

TEST_F(HandlerUpload, TheManagerKeepsOnlyProtocolHandlersAndFindsThemByName) {
    Stranger stranger;
    theProtocolManager().registerHandler(&stranger);
    EXPECT_EQ(theProtocolManager().findHandlerByName("testhandler"), &handler);
    EXPECT_EQ(theProtocolManager().findHandlerByName("other"), nullptr);
    theProtocolManager().doTask(25);
    EXPECT_EQ(handler.ticked, 25);
    std::string name = "unchanged";
    // The test handler makes no source: no link finds one.
    EXPECT_EQ(theProtocolManager().createSourceForLink(nullptr, "http://x/", name), nullptr);
    theProtocolManager().unregisterHandler(&stranger);

    EXPECT_STREQ(handlerLinkRest("see http://host/path", "http"), "host/path");
    EXPECT_EQ(handlerLinkRest("http:/host", "http"), nullptr);
    EXPECT_EQ(handlerLinkRest(nullptr, "http"), nullptr);
}
