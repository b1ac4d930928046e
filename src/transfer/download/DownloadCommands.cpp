/*
 * Turns typed console commands into calls on the download pool and prints the results through the
 * app UI. Listing walks a snapshot under the pool's lock, while changing a download looks it up by
 * its typed number. Cancel, pause and resume are posted as transfer messages, priority goes
 * straight to the pool, and details are printed directly. Downloads obtained from the pool are
 * released before a command returns.
 */
#include "transfer/download/DownloadCommands.h"

#include <cmath>
#include <mutex>

#include "core/app/UserCommand.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "core/ui/PageViewer.h"
#include "net/ConnectionOptions.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/gateway/TransferMessages.h"

namespace {

constexpr int kTextTransferring = 14;
constexpr uint64_t kKiB = 1024;

// An id without text gives an empty string, so the result can go straight to a %s.
const char* numbered(int id) {
    const char* text = stringTable().getById(id);
    return text ? text : "";
}

const char* text(const char* key, const char* builtin) { return stringTable().lookupCStr(key, builtin); }

void resetPager() {
    if (PageViewer* pager = PageViewer::current()) pager->reset();
}

// Availability in percent; below 100 never shows as 100.
int availabilityPercent(double availability) {
    // Rounding alone would turn 0.996 into 100; the next line brings it down to 99. A value of 2.5
    // stays 250, as there is no upper cap.
    int percent = static_cast<int>(std::lround(availability * 100.0));
    if (percent == 100 && availability < 1.0) percent = 99;
    return percent;
}

}  // namespace

DownloadFromLinkSC::DownloadFromLinkSC(DLPool& pool, const char* help) : ServantCommand("dllink", help), pool_(pool) {}

void DownloadFromLinkSC::execute(UserCommand& command) {
    const char* rest = command.restOfLine();
    if (rest == nullptr || *rest == '\0') {
        if (AppUI* ui = theAppUI()) ui->printLine("Usage: dllink ql4z://...");
        return;
    }
    pool_.downloadFromLink(rest);
}

ViewDownloadsSC::ViewDownloadsSC(DLPool& pool, const char* help) : ServantCommand("vd", help), pool_(pool) {}

void ViewDownloadsSC::execute(UserCommand&) {
    AppUI* ui = theAppUI();
    if (ui == nullptr) return;
    resetPager();
    // Table text is passed as an argument, so a percent sign in it is not read as a format.
    ui->printLine("%s", text("viewDownHeader", "File Name\tStatus\tSize\tTransferred\tSpeed\tAvailable\tPriority"));
    uint32_t sources = 0;
    {
        DLPool& pool = pool_;
        std::lock_guard<i4_recursive_lock> hold(pool.lock());
        std::vector<Download*> downloads = pool.snapshot();
        int number = 0;
        for (Download* download : downloads) {
            const double speed = download->speed();
            // A nonzero speed overrides the download's own status text.
            const char* status = speed != 0.0 ? numbered(kTextTransferring) : numbered(download->getStatus());
            ui->printLine("(%d) %s:", ++number, download->fileName().c_str());
            // Sizes are cut to whole KiB: 1536 bytes show as 1k.
            ui->printLine("\t\t%s\t%uk\t%uk\t%.2f\t%d%%\t%s", status,
                          static_cast<unsigned>(download->fileSize() / kKiB),
                          static_cast<unsigned>(static_cast<uint64_t>(download->transferred()) / kKiB), speed,
                          availabilityPercent(download->getAvailability()), priorityName(download->getPriority()));
            sources += static_cast<uint32_t>(download->sourceCount());
        }
        // The snapshot's pointers must not be used after this; the source total is kept outside
        // the block for the last line.
        DLPool::releaseAll(downloads);
    }
    const ConnectionOptions& options = theConnectionOptions();
    ui->printLine("%s: %.2f (%.2f) sources: %d", text("total", "Total"), options.currentDownRate(),
                  options.peakDownRate(), static_cast<int>(sources));
}

ModifyDownloadSC::ModifyDownloadSC(DLPool& pool, const char* help) : ServantCommand("m", help), pool_(pool) {}

void ModifyDownloadSC::execute(UserCommand& command) {
    AppUI* ui = theAppUI();
    if (ui == nullptr) return;
    int32_t number = 0;
    // A missing or unreadable number becomes 0, which is refused like any number below 1.
    if (!command.nextInt(number)) number = 0;
    const char* option = command.nextArg();
    // Typed numbers start at 1, so 1 is index 0. The check comes first because 0 - 1 would wrap to
    // a huge unsigned index.
    Download* download = number > 0 ? pool_.downloadAt(static_cast<uint32_t>(number - 1)) : nullptr;
    if (download == nullptr || option == nullptr || *option == '\0') {
        ui->printLine("%s", text("invalidDownNum", "Invalid Download number"));
        // The number may be good and only the option missing, so the download still has to be
        // released.
        if (download != nullptr) download->release();
        return;
    }
    // Only the first letter counts, and its case matters: h sets priority 2, H sets 3.
    switch (option[0]) {
    case 'c':
        // Reading the second character is within bounds, since an empty option has already
        // returned.
        if (option[1] == '!')
            postTransferMessage(new DownloadCancelMQM(download));
        else
            ui->printLine("Please type   m # c!  to cancel a download.\n");
        break;
    case 'p':
        postTransferMessage(new DownloadPauseMQM(download));
        break;
    case 'r':
        postTransferMessage(new DownloadResumeMQM(download));
        break;
    case 'l':
        pool_.setPriority(download, 0);
        break;
    case 'n':
        pool_.setPriority(download, 1);
        break;
    case 'h':
        pool_.setPriority(download, 2);
        break;
    case 'H':
        pool_.setPriority(download, 3);
        break;
    case 'v':
        resetPager();
        download->printDetails();
        break;
    default:
        ui->printLine("Unknown command");
        break;
    }
    download->release();
}
