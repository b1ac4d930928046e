/*
 * Tracks the newest CryptUI in an atomic pointer and forwards the default callbacks to the
 * application's UI and the process's key ring.
 */
#include "crypt/CryptUI.h"

#include <atomic>

#include "core/ui/AppUI.h"
#include "crypt/KeyRing.h"

namespace {

std::atomic<CryptUI*> current{nullptr};

}  // namespace

CryptUI* currentCryptUI()
{
    return current.load();
}

CryptUI::CryptUI()
{
    current = this;
}

CryptUI::~CryptUI()
{
    CryptUI* self = this;
    // Clears the pointer only while it still names this object, so a newer CryptUI stays current.
    current.compare_exchange_strong(self, nullptr);
}

void CryptUI::askEntropy(void*)
{
    if (AppUI* ui = theAppUI()) ui->printAndLog("We need some entropy here\n");
}

bool CryptUI::addKey(const char* keyText, const char* name)
{
    return theKeyRing().add(keyText, name, true);
}
