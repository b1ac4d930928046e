/*
 * Swaps the installed pointer atomically; the extension it replaces is not deleted.
 */
#include "app/AppExtension.h"

#include <atomic>

namespace {
std::atomic<AppExtension*> installed{nullptr};
}

AppExtension* appExtension() { return installed.load(); }

void setAppExtension(AppExtension* extension) { installed.store(extension); }
