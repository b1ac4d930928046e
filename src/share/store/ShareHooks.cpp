#include "share/store/ShareHooks.h"

#include <atomic>

namespace {

std::atomic<ShareUI*> shareUI{nullptr};
std::atomic<TransferHooks*> hooks{nullptr};

}  // namespace

ShareUI* currentShareUI() { return shareUI.load(); }
void setCurrentShareUI(ShareUI* ui) { shareUI.store(ui); }

TransferHooks* transferHooks() { return hooks.load(); }
void setTransferHooks(TransferHooks* value) { hooks.store(value); }
