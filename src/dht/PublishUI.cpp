/*
 * Registers the newest PublishUI for searches without their own callback and sends each result
 * through the filter before display.
 */
#include "dht/PublishUI.h"

#include <atomic>

#include "core/records/Service.h"
#include "dht/FilterMaster.h"

namespace {

std::atomic<PublishUI*> currentPublishUI{nullptr};

}  // namespace

PublishUI::PublishUI()
{
    currentPublishUI.store(this);
}

PublishUI::~PublishUI()
{
    PublishUI* self = this;
    // An older object's end leaves a newer one's registration in place.
    currentPublishUI.compare_exchange_strong(self, nullptr);
}

void PublishUI::onResult(const Service& entry)
{
    checkFilter(entry);
}

bool PublishUI::checkFilter(const Service& entry)
{
    if (theFilterMaster().check(&entry)) return true;
    return showResult(entry);
}

PublishUI* thePublishUI()
{
    return currentPublishUI.load();
}
