// The store's messages that nothing in the client posts: the refresh switch,
// replacing the shared directories, and the three browse messages that hand
// their lists to the transfer user interface.
#include <algorithm>
#include <string>
#include <vector>

#include "StoreTestKit.h"
#include "core/lists/LL.h"
#include "share/store/ShareList.h"
#include "share/store/ShareMessages.h"

using namespace storekit;

namespace {

// Returns the names sorted, so a test can compare them with a literal list. Each name goes
// straight into a std::string, so every record in the list must have one.
std::vector<std::string> namesOf(const FileList& list) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < list.count(); ++i) names.push_back(list.at(i)->nameOrNull());
    std::sort(names.begin(), names.end());  // the order the directory was read in
    return names;
}

// Keeps what the browse messages hand over (and owns it).
class BrowsingUI : public RecordingShareUI {
public:
    // Frees the lists at the end of the test and not in the callbacks, so the records stay
    // readable through files while this object lives. The folder list needs no such step:
    // showSharedFolders frees it at once.
    ~BrowsingUI() override {
        for (auto& shown : files) delete shown.list;
    }
    // Directory and flags are folded into one string, such as "dir /x/ 2", so a single comparison
    // checks both as they were passed. The directory must not be null.
    void showFilesInDir(AccessInterface* source, const char* directory, OwnedFileList* list,
                        uint32_t flags) override {
        files.push_back({source, std::string("dir ") + directory + " " + std::to_string(flags), list});
    }
    void showSharedFolders(AccessInterface* source, LL* list) override {
        LLIterator it(*list);
        while (it.hasNext()) {
            auto* path = static_cast<i4_str*>(it.next());
            folders.push_back(path->c_str());
            // The text was copied into folders just before, so the string can go. An LL holds bare
            // pointers and does not free what they point to, hence a delete for each path and one
            // more for the list.
            delete path;
        }
        delete list;
        folderSource = source;
    }
    void showAllSharedFiles(AccessInterface* source, OwnedFileList* list) override {
        files.push_back({source, "all", list});
    }

    struct Shown {
        AccessInterface* source;
        std::string what;
        OwnedFileList* list;
    };
    std::vector<Shown> files;
    std::vector<std::string> folders;
    AccessInterface* folderSource = nullptr;
};

// The refresh switch is not part of the store, so a test that leaves it off would affect those
// after it. The destructor turns it on again even when an assertion ended the test early.
class ShareMessages : public StoreFixture {
protected:
    ~ShareMessages() override { EnableRefreshPathMQM(1).execute(); }
};

}  // namespace

TEST_F(ShareMessages, RefreshSwitchDecidesWhetherARefreshPathRescans) {
    writeBytes(dataFile("y.txt"), "bytes");
    // Adding to the list scans nothing by itself. y.txt can therefore become shared only through
    // the refresh messages below, which is what makes the two counts meaningful.
    store->shareList().addDirectory(data.path().c_str(), true);
    EXPECT_TRUE(refreshPathEnabled());

    EnableRefreshPathMQM(0).execute();
    EXPECT_FALSE(refreshPathEnabled());
    RefreshPathMQM("", store.get()).execute();
    finishHashing();
    EXPECT_EQ(store->sharedFiles().count(), 0u);  // nothing rescanned

    EnableRefreshPathMQM(7).execute();  // any non-zero byte turns it on
    EXPECT_TRUE(refreshPathEnabled());
    RefreshPathMQM("", store.get()).execute();
    finishHashing();
    EXPECT_EQ(store->sharedFiles().count(), 1u);
}

// Posts the same message three times: with no hooks, with hooks that return a null store, and with
// hooks that return the fixture's store. The first two must leave a.txt shared.
TEST_F(ShareMessages, SetSharedReplacesTheDirectoriesAndRescans) {
    TempDir other;
    writeBytes(dataFile("a.txt"), "aaa");
    writeBytes(other.file("b.txt"), "bbbb");
    ASSERT_TRUE(store->shareDirectory(data.path().c_str(), nullptr, false));
    finishHashing();
    ASSERT_EQ(namesOf(store->sharedFiles()), std::vector<std::string>{"a.txt"});

    // The store changed is the transfer gateway's, whoever posts the
    // message; without a transfer gateway nothing changes.
    struct GatewayStore : TransferHooks {
        void flushAllFiles() override {}
        void setDownloadPriority(const Hash128&, int32_t) override {}
        void setUploadQueuePriority(const Hash128&, int32_t) override {}
        bool downloadMap(const Hash128&, bool, boolarray&) override { return false; }
        void setIncomingDir(const char*) override {}
        AccessGateway* gatewayShareStore() override { return store; }
        AccessGateway* store = nullptr;
    } hooks;
    setTransferHooks(nullptr);
    SetSharedMQM({other.path()}).execute();
    setTransferHooks(&hooks);
    SetSharedMQM({other.path()}).execute();
    // Waits before the check, so that a rescan started by either of the two posts above would have
    // shown its result by now.
    finishHashing();
    EXPECT_EQ(namesOf(store->sharedFiles()), std::vector<std::string>{"a.txt"});

    hooks.store = store.get();
    SetSharedMQM({other.path()}).execute();
    finishHashing();
    // hooks is a local object, so the registered pointer must be cleared before the test returns.
    setTransferHooks(nullptr);
    EXPECT_EQ(namesOf(store->sharedFiles()), std::vector<std::string>{"b.txt"});
    EXPECT_EQ(store->shareList().count(), 1u);
}

TEST_F(ShareMessages, BrowseMessagesHandNewListsToTheUserInterface) {
    writeBytes(dataFile("x.txt"), "hello");
    writeBytes(dataFile("z.txt"), "world!");
    ASSERT_TRUE(store->shareDirectory(data.path().c_str(), nullptr, false));
    finishHashing();
    AccessInterface* source = store->getInterface();
    // The directory was shared without the slash. The messages find it all the same and pass the
    // spelling they were given on to the interface, slash included.
    const std::string dir = data.path() + "/";
    {
        // Without a user interface nothing is listed.
        setCurrentShareUI(nullptr);
        GetFilesInDirMessage(source, dir.c_str(), kShareListKind).execute();
        GetSharedFoldersMessage(source).execute();
        GetAllSharedFilesMessage(store.get(), false).execute();
    }
    // Constructing the recorder also makes it the current user interface; no separate call sets it
    // after the null above.
    BrowsingUI ui;
    GetFilesInDirMessage(source, dir.c_str(), kShareListKind).execute();
    GetFilesInDirMessage(source, dir.c_str(), 1).execute();  // other display flags: the same listing
    GetSharedFoldersMessage(source).execute();
    GetAllSharedFilesMessage(store.get(), false).execute();
    GetAllSharedFilesMessage(store.get(), true).execute();

    // Two directory listings and two full listings, in the order posted. The folder message lands
    // in folders and adds no entry here.
    ASSERT_EQ(ui.files.size(), 4u);
    EXPECT_EQ(ui.files[0].what, "dir " + dir + " 2");
    EXPECT_EQ(namesOf(*ui.files[0].list), (std::vector<std::string>{"x.txt", "z.txt"}));
    EXPECT_NE(ui.files[0].list->at(0), store->sharedFiles().at(0));  // copies
    EXPECT_EQ(ui.files[1].what, "dir " + dir + " 1");
    EXPECT_EQ(namesOf(*ui.files[1].list), (std::vector<std::string>{"x.txt", "z.txt"}));
    for (size_t i = 2; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ui.files[i].what, "all");
        // These messages were given the store, not an interface, and still name the store's own
        // interface as the source.
        EXPECT_EQ(ui.files[i].source, source);
        EXPECT_EQ(namesOf(*ui.files[i].list), (std::vector<std::string>{"x.txt", "z.txt"}));
    }
    EXPECT_EQ(ui.folders, std::vector<std::string>{data.path()});
    EXPECT_EQ(ui.folderSource, source);
}

// Quiet overrides three other methods, so the three show calls below run the bodies ShareUI itself
// provides.
TEST(ShareUIDefaults, BrowseResultsAreDeletedUnshown) {
    // The console's interface shows no browse results; what it is handed is
    // freed (the sanitizer build sees a leak otherwise).
    class Quiet : public ShareUI {
    public:
        void sharedFileChanged(FileMeta*) override {}
        void showHashing(const char*) override {}
        void setSharedFiles(FileList* list) override { delete list; }
    } quiet;
    auto* files = new OwnedFileList();
    // The list owns its record, so freeing the list frees both. The folder list further down
    // differs: its string needs a delete of its own.
    files->add(new FileMeta());
    quiet.showFilesInDir(nullptr, "d", files, 2);
    auto* all = new OwnedFileList();
    all->add(new FileMeta());
    quiet.showAllSharedFiles(nullptr, all);
    LL* folders = new LL();
    folders->append(new i4_str("/x"));
    quiet.showSharedFolders(nullptr, folders);
}
