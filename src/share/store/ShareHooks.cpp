/*
 * Holds the process-wide pointers to the installed transfer interface and download side, and
 * supplies default browse handlers that just free what they are given. Atomics make each pointer
 * read whole from other threads but do not keep its object alive.
 */
#include "share/store/ShareHooks.h"

#include <atomic>

#include "core/lists/LL.h"
#include "i4min/string/i4_str.h"
#include "share/records/FileList.h"

namespace {

std::atomic<ShareUI*> shareUI{nullptr};
std::atomic<TransferHooks*> hooks{nullptr};

}  // namespace

ShareUI* currentShareUI() { return shareUI.load(); }
void setCurrentShareUI(ShareUI* ui) { shareUI.store(ui); }

TransferHooks* transferHooks() { return hooks.load(); }
void setTransferHooks(TransferHooks* value) { hooks.store(value); }

void ShareUI::showFilesInDir(AccessInterface*, const char*, OwnedFileList* files, uint32_t) { delete files; }

void ShareUI::showSharedFolders(AccessInterface*, LL* folders) {
    if (!folders) return;
    // Deletes the strings first, while the list can still be walked to reach them.
    LLIterator it(*folders);
    while (it.hasNext()) delete static_cast<i4_str*>(it.next());
    delete folders;
}

void ShareUI::showAllSharedFiles(AccessInterface*, OwnedFileList* files) { delete files; }
