/*
 * Falls back to a static object, so callers need no null check; one load serves test and use.
 */
#include "transfer/UploadHooks.h"

#include <atomic>

namespace {
UploadHooks defaultHooks;
std::atomic<UploadHooks*> installed{nullptr};
}  // namespace

UploadHooks& theUploadHooks() {
    UploadHooks* hooks = installed.load();
    return hooks ? *hooks : defaultHooks;
}

void setUploadHooks(UploadHooks* hooks) { installed.store(hooks); }
