/*
 * Builds the console commands of the transfer side as TransferSC objects, each a word, a help text
 * and a function to run, and hands them to the caller's list in a fixed order. When a command
 * runs, its function reads the arguments from the UserCommand one after another and acts on shared
 * objects: the transfer settings, the connection options, the upload pool or the share store of
 * the current gateway. The gateway and its store are looked up anew on each run and may be
 * missing, so the helpers that reach them return null or an empty list.
 */
#include "transfer/gateway/TransferCommands.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "core/app/Application.h"
#include "core/app/ServantCommand.h"
#include "core/app/UserCommand.h"
#include "core/lists/LL.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "core/ui/PageViewer.h"
#include "i4min/file/i4_file_ops.h"
#include "i4min/file/i4_path.h"
#include "net/ConnectionOptions.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "share/records/MetaDisplay.h"
#include "share/store/AccessGateway.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/TransferSettings.h"
#include "transfer/upload/UploadPool.h"

namespace {

// Divisor for the free space figures: a count of 1572864 is shown as 1.50MB.
constexpr double kMiB = 1048576.0;
// The group that a, a+ and u change; refresh, vf and vs go over the groups of the whole store.
constexpr const char* kShareGroup = "*wendrel*";

const char* text(const char* key, const char* builtin) { return stringTable().lookupCStr(key, builtin); }

std::string help(const char* key, const char* builtin) {
    // A null key skips the table and gives an empty help text, whatever builtin holds.
    return key ? std::string(text(key, builtin)) : std::string();
}

// The attribute makes the compiler check the arguments against the format. It stands on a separate
// declaration because GCC does not accept it after the parameter list of a definition.
void line(const char* format, ...) __attribute__((format(printf, 1, 2)));
void line(const char* format, ...) {
    AppUI* ui = theAppUI();
    // With no user interface the text is dropped, so commands can print without testing for one.
    if (ui == nullptr) return;
    va_list args;
    va_start(args, format);
    ui->vprintLine(format, args);
    va_end(args);
}

void errorLine(const char* message) {
    // The message is passed as an argument and not as the format, so a percent sign in it is
    // printed as it is.
    if (AppUI* ui = theAppUI()) ui->printAndLog("%s", message);
}

void resetPager() {
    if (PageViewer* pager = PageViewer::current()) pager->reset();
}

AccessGateway* store() {
    TransferGateway* gateway = currentTransferGateway();
    return gateway ? gateway->shareStore() : nullptr;
}

AccessInterface* shareGroup() {
    AccessGateway* s = store();
    return s ? s->findInterface(kShareGroup) : nullptr;
}

// Copies the store's group pointers into a vector, leaving out null entries. The groups are only
// borrowed and are not deleted here. The result is empty both when there is no store and when the
// store lists no groups.
std::vector<AccessInterface*> groups() {
    std::vector<AccessInterface*> out;
    AccessGateway* s = store();
    if (s == nullptr) return out;
    LL list;
    s->listInterfaces(list);
    for (uint32_t i = 0; i < list.count(); ++i)
        if (auto* g = static_cast<AccessInterface*>(list.getAt(i))) out.push_back(g);
    return out;
}

// Returns the folder names in the order the group lists them. That order matters: vs prints
// positions in it, and u takes such a position to choose what to remove.
std::vector<std::string> directoriesOf(AccessInterface* group) {
    std::vector<std::string> out;
    LL list;
    group->getSharedFolders(kShareListKind, list);
    for (uint32_t i = 0; i < list.count(); ++i)
        if (auto* s = static_cast<i4_str*>(list.getAt(i))) {
            out.emplace_back(s->c_str());
            // The strings in the list are this function's to free, so each is copied first and
            // then deleted.
            delete s;
        }
    return out;
}

// A command given by a function.
class TransferSC : public ServantCommand {
public:
    using Body = std::function<void(UserCommand&)>;
    TransferSC(const char* word, const std::string& helpText, Body body)
        : ServantCommand(word, helpText.c_str()), body_(std::move(body)) {}
    void execute(UserCommand& command) override {
        // Some commands are registered with a null body. Calling an empty std::function throws, so
        // those words do nothing when run.
        if (body_) body_(command);
    }

private:
    Body body_;
};

// "pral" and "fral": 0, 1 or 2.
void allowCommand(UserCommand& c, uint32_t& value, const char* changedFormat, bool keyed) {
    int32_t n = -1;
    // A missing, unreadable, negative or too large number leaves value as it was and prints the
    // current setting with the usage.
    if (!c.nextInt(n) || n < 0 || static_cast<uint32_t>(n) >= TransferSettings::kAllowLimit) {
        line("%s : %d", text("current", "current"), static_cast<int>(value));
        line("%s", text("priMsgStatHelp", "usage   : status must be 0, 1, or 2"));
        return;
    }
    value = static_cast<uint32_t>(n);
    // Only the keyed form reads changedFormat, which is why fral can pass null for it.
    if (keyed)
        line("%s %u", text("privMsgStatusChange", changedFormat), value);
    else
        line("Friend File View Status changed to %u", value);
}

void addShared(UserCommand& c, bool withSubdirectories) {
    const char* arg = c.nextArg();
    if (arg == nullptr) {
        errorLine("Invalid arguments.");
        return;
    }
    i4_str full;
    // When no full path can be formed, the argument is used as it was typed.
    if (!i4_full_path(arg, full)) full = arg;
    std::vector<i4_str> files;
    std::vector<i4_str> dirs;
    // The listing serves only as a test that the directory can be read; files and dirs are not
    // used afterwards.
    if (!i4_get_directory(full.c_str(), files, dirs)) {
        if (AppUI* ui = theAppUI()) ui->printAndLog("directory not valid: %s\n", full.c_str());
        return;
    }
    if (AccessInterface* g = shareGroup()) g->addDirectory(full.c_str(), nullptr, withSubdirectories);
}

void viewFiles(UserCommand& c) {
    int32_t n = -1;
    // A negative n means that no single file is asked for, so a negative number typed by the user
    // acts like no number at all.
    if (!c.nextInt(n)) n = -1;
    resetPager();
    const std::vector<AccessInterface*> all = groups();
    if (all.empty()) line("No groups!");
    for (AccessInterface* g : all) {
        OwnedFileList files;
        g->getAllSharedFiles(kShareListKind, files);
        line("%s:", g->getName());
        const auto count = static_cast<int32_t>(files.count());
        if (n < 0) {
            // The number runs on across the groups. With groups of 3 and 4 files, vf 5 lists the
            // first group and lowers n to 2, then shows the details of files.at(1) in the second.
            // Setting n to -1 after the hit makes the groups that follow print as plain lists.
            MetaDisplay::printTags(&files);
        } else if (n <= count) {
            MetaDisplay::printMetaInfo(n == 0 ? nullptr : files.at(n - 1));
            n = -1;
        } else {
            n -= count;
            MetaDisplay::printTags(&files);
        }
    }
}

void refresh(UserCommand& c) {
    const char* arg = c.nextArg();
    bool any = false;
    // No argument, or K:/ in either letter case, refreshes all groups; another argument is looked
    // up as the name of one group. The closing message therefore also appears when that name is
    // not found.
    if (arg != nullptr && strcasecmp(arg, "K:/") != 0) {
        AccessGateway* s = store();
        AccessInterface* g = s ? s->findInterface(arg) : nullptr;
        if (g != nullptr) {
            line("Refreshing %s", arg);
            g->refreshAll();
            any = true;
        }
    } else {
        for (AccessInterface* g : groups()) {
            line("Refreshing %s", g->getName());
            g->refreshAll();
            any = true;
        }
    }
    if (!any) line("No groups!");
}

void dumax(UserCommand& c) {
    ConnectionOptions& options = theConnectionOptions();
    const char* rest = c.restOfLine();
    if (rest == nullptr || *rest == '\0') {
        line("Max. download speed: %3.1f", options.getMaxDown());
        line("Max. upload speed:   %3.1f", options.getMaxUp());
        return;
    }
    double down = 0.0;
    double up = 0.0;
    // Both numbers are read and checked before either limit is set, so a bad second number leaves
    // both limits unchanged. The download limit comes first: dumax 50 10 sets 50 down and 10 up.
    // Zero is accepted.
    if (!c.nextDouble(down) || !c.nextDouble(up) || down < 0.0 || up < 0.0) {
        line("Invalid arguments.");
        return;
    }
    options.setMaxUp(up);
    options.setMaxDown(down);
}

void viewUploads() {
    resetPager();
    line("%s", text("fileNameWhoSpeed", "File Name\t\tWho\t\tSpeed"));
    Application* app = Application::instance();
    const bool master = app != nullptr && app->isMasterMode();
    int i = 1;
    for (UploadSlot* slot : theUploadPool().activeSlots()) {
        UserMeta peer;
        // When getUser reports no peer, the slot is still listed, with an empty name.
        const bool busy = slot->getUser(peer);
        const i4_str name = busy ? peer.getName() : i4_str("");
        // Master mode adds the slot's rank in brackets at the end of the line.
        if (master)
            line("(%d) %s\t%s\t%.1f (%d)", i++, slot->getFileName().c_str(), name.c_str(), slot->getRate(),
                 static_cast<int>(slot->getRank()));
        else
            line("(%d) %s\t%s\t%.1f", i++, slot->getFileName().c_str(), name.c_str(), slot->getRate());
    }
    const ConnectionOptions& options = theConnectionOptions();
    line("%s: %.2f (%.2f)", text("total", "Total"), options.currentUpRate(), options.peakUpRate());
}

void viewQueue(UserCommand& c) {
    resetPager();
    UploadQueue& q = theUploadPool().queue();
    line("%s: %d", text("uploadQ", "Upload Queue"), q.waitingCount());
    const char* arg = c.nextArg();
    // Without an argument only the number waiting is shown. The word verbose names the waiting
    // peers of each file, and any other word, summary included, gives just their count.
    if (arg == nullptr) return;
    const bool verbose = std::strcmp(arg, "verbose") == 0;
    AccessGateway* s = store();
    int i = 1;
    for (const UploadQueue::FileEntry& e : q.entries()) {
        // The queue knows files by hash only, so the name comes from the share store. With no
        // store or no match, question marks take its place and the entry keeps its number.
        FileMeta* record = s ? s->findSharedByHash(e.hash) : nullptr;
        if (record != nullptr)
            line("%d: %s %d", i, record->getName(), e.priority);
        else
            line("%d: ???? %d", i, e.priority);
        ++i;
        if (verbose) {
            int k = 1;
            for (const UserMeta& peer : e.peers) {
                const i4_str name = peer.getName();
                line("\t%d: %s", k++, name.c_str());
            }
        } else {
            line("\t%d %s", static_cast<int>(e.peers.size()), text("waiting", "waiting"));
        }
    }
}

void addSource(UserCommand& c) {
    const char* hashText = c.nextArg();
    Hash128 hash;
    // A 128-bit hash is 32 hex digits; the length is tested before the text is parsed.
    if (hashText == nullptr || std::strlen(hashText) != 32 || !hash.parseHex(hashText)) {
        line("Invalid hash");
        return;
    }
    const char* locator = c.nextArg();
    if (locator == nullptr) {
        line("No location string");
        return;
    }
    TransferGateway* gateway = currentTransferGateway();
    Download* d = gateway ? gateway->downloads().findDownload(hash) : nullptr;
    if (d == nullptr) {
        line("Not downloading this file");
        return;
    }
    line("%s %s to %s", text("adding", "Adding"), locator, d->fileName().c_str());
    d->addSourceByLocator(locator);
    // The release comes after the last use of d, which must not be touched from here on.
    d->release();
}

}  // namespace

// Appended commands are left to the list, which must not expect this function to free them. The
// bodies refer to the object that theTransferSettings returned, so they can run long after this
// function has ended, as long as that object lives.
void registerTransferCommands(LL& general) {
    TransferSettings& settings = theTransferSettings();
    // Built in any order, appended in the command table's.
    std::vector<TransferSC*> made;
    const auto add = [&made](const char* word, const std::string& helpText, TransferSC::Body body) {
        made.push_back(new TransferSC(word, helpText, std::move(body)));
    };
    add("temp", help("helpTemp", "temp [dirname]\n\tSets the temp directory"), [&settings](UserCommand& c) {
        const char* arg = c.nextArg();
        if (arg == nullptr) {
            line("%s", settings.tempDir().c_str());
            return;
        }
        // The confirmation appears only when the settings accept the directory, and it prints the
        // name read back from them instead of the typed text.
        if (settings.setTempDir(arg)) line("%s %s", text("tempDirNow", "Temp directory is now:"), settings.tempDir().c_str());
    });
    // The command table reads the import help and then replaces it by the
    // incoming one.
    std::string inHelp = help("helpImport", "import [dirName]\n\tImport another temporary directory");
    inHelp = help("helpIn", "in [dirname]\n\tSets the incoming directory");
    add("in", inHelp, [&settings](UserCommand& c) {
        const char* arg = c.nextArg();
        if (arg == nullptr) {
            line("%s", settings.incomingDir().c_str());
            return;
        }
        settings.setIncomingDir(arg);
        line("%s %s", text("incomingDirNow", "Incoming directory is now:"), settings.incomingDir().c_str());
    });
    add("a", help("helpA", "a dirname\n\tAdd shared directory.\n\tExample: a usr/movies"),
        [](UserCommand& c) { addShared(c, false); });
    add("a+", help("helpAPlus", "a+ dirname\n\tAdd shared directory include subdirectories\n\tExample: a+ c:\\program files"),
        [](UserCommand& c) { addShared(c, true); });
    add("u", help("helpU", "u #\n\tUnshared directory"), [](UserCommand& c) {
        int32_t n = 0;
        AccessInterface* g = shareGroup();
        std::vector<std::string> dirs;
        if (c.nextInt(n) && g != nullptr) dirs = directoriesOf(g);
        // Directory numbers start at 1, so u 2 removes dirs[1]. Without a readable number or
        // without the share group dirs stays empty and each n fails this test, so g is not null
        // past it.
        if (n < 1 || static_cast<size_t>(n) > dirs.size()) {
            line("%s", text("invalidDirNum", "Invalid Directory number."));
            return;
        }
        g->removeDirectory(dirs[n - 1].c_str());
    });
    add("refresh", help("helpRefresh", "refresh\n\tRefresh shared directories"), refresh);
    add("vf", help("helpVf", "vf\n\tView shared files"), viewFiles);
    add("sup", help(nullptr, ""), nullptr);
    add("save", help("helpSave", "save (-)\n\tSets 'save corrupted complete downloads' on or off(-)"),
        [&settings](UserCommand& c) {
            const char* arg = c.nextArg();
            // Only the first character counts: an argument starting with a minus sign switches the
            // setting off, while no argument or another one switches it on.
            if (arg != nullptr && arg[0] == '-') {
                settings.saveCor = 0;
                line("%s", text("doNotSaveCorrupted", "do not save corrupted"));
            } else {
                settings.saveCor = 1;
                line("%s", text("saveCorrupted", "save corrupted"));
            }
        });
    add("pral", help("helpPral", "pral #\n\tAllow private messages (0=yes, 1=no, 2=only friends)"),
        [&settings](UserCommand& c) { allowCommand(c, settings.pmAllow, "Private Message Status changed to", true); });
    add("fral", help("helpFral", "fral #\n\tAllow files to be viewed (0=yes, 1=no, 2=only friends)"),
        [&settings](UserCommand& c) { allowCommand(c, settings.frAllow, nullptr, false); });
    add("vu", help("helpVu", "vu\n\tView Uploads"), [](UserCommand&) { viewUploads(); });
    add("vs", help("helpVs", "vs\n\tView shared directories"), [](UserCommand&) {
        resetPager();
        for (AccessInterface* g : groups()) {
            // Numbering restarts at 1 in each group, and u applies its number to the share group's
            // list alone.
            int i = 1;
            for (const std::string& d : directoriesOf(g)) line("(%d) %s", i++, d.c_str());
        }
    });
    add("space", help("helpSpace", "space\n\tShow space available and the amount of space needed by downloads"),
        [&settings](UserCommand&) {
            std::string temp;
            std::string incoming;
            {
                // Both names are copied under the directory lock, which is dropped before the free
                // space is asked for, so those calls do not run while it is held.
                std::lock_guard<i4_recursive_lock> lock(settings.directoryLock());
                temp = settings.tempDir();
                incoming = settings.incomingDir();
            }
            line("%s:     %.2fMB", text("freeTempPartition", "Space free on temp partion"),
                 static_cast<double>(i4_get_free_space(temp.c_str())) / kMiB);
            line("%s: %.2fMB", text("freeIncomingPartition", "Space free on incoming partion"),
                 static_cast<double>(i4_get_free_space(incoming.c_str())) / kMiB);
        });
    add("vso", help(nullptr, ""), nullptr);
    add("adds", help(nullptr, ""), addSource);
    add("vpart", help("helpVpart", "vpart\n\tView Partners"), nullptr);
    add("dld", help(nullptr, ""), nullptr);
    add("horde", help("helpHorde", "horde (-)\n\tEnable or disable horde"), [&settings](UserCommand& c) {
        const char* arg = c.nextArg();
        // Follows the same rule as save: a leading minus disables, and the bare word enables.
        if (arg != nullptr && arg[0] == '-') {
            line("%s", text("hordeDisabled", "Horde disabled"));
            settings.hordeEnabled = false;
        } else {
            line("%s", text("hordeEnabled", "Horde enabled"));
            settings.hordeEnabled = true;
        }
    });
    add("dumax", help("helpDumax", "dumax # #\n\tSets the maximum download and upload bandwidth.(in KB/sec)"), dumax);
    add("vq",
        help("helpVq",
             "vq (summary | verbose)\n\tView Upload Queue\n\t(optional parameter)\n\tsummary : show your shared files "
             "and number of users waiting\n\tverbose : show your shared files and who is waiting for them"),
        viewQueue);
    add("line", help("helpLine", "line #\n\tSets the maximum possible download speed of your line.(in KB/sec)"),
        [](UserCommand& c) {
            double speed = 0.0;
            // Without a readable number the command reports the present line speed and changes
            // nothing.
            if (!c.nextDouble(speed)) {
                line("%.2f", theConnectionOptions().lineDown());
                return;
            }
            theConnectionOptions().setLineDown(speed);
            line("%s", text("done", "Done."));
        });
    add("ups", help(nullptr, ""), [](UserCommand& c) {
        int32_t n = 0;
        if (!c.nextInt(n)) {
            // Without a number this prints how many upload slots are active at the moment; with
            // one it passes that number to the pool.
            line("%d", static_cast<int>(theUploadPool().activeSlots().size()));
            return;
        }
        theUploadPool().setNumSlots(n);
        line("%s", text("done", "Done."));
    });
    // Sets the order in the caller's list. A command added above needs its word here too, or it is
    // not appended but deleted at the end.
    static const char* const kTableOrder[] = {"a",     "a+",   "adds",    "dld",  "dumax", "fral", "horde", "in",
                                              "line",  "pral", "refresh", "save", "space", "sup",  "temp",  "u",
                                              "vf",    "vpart", "vq",     "vs",   "vso",   "vu",   "ups"};
    for (const char* word : kTableOrder)
        for (TransferSC*& command : made)
            if (command != nullptr && std::strcmp(command->name(), word) == 0) {
                general.append(command);
                // Clearing the pointer marks the command as handed over, so the loop below does
                // not delete what the list now holds.
                command = nullptr;
            }
    // Deletes commands whose word was not in the table; deleting the null pointers of the others
    // has no effect.
    for (TransferSC* command : made) delete command;
}
