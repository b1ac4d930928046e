/*
 * Prints a line when a node ends its answer and adds shown results to the attached list, if there
 * is one.
 */
#include "app/WendrelCLCUI.h"

#include "app/ResultList.h"
#include "core/strings/XMLStringTable.h"

WendrelUI::~WendrelUI() = default;

WendrelCLCUI::~WendrelCLCUI() = default;

void WendrelCLCUI::appStarted() {}

void WendrelCLCUI::appStopped() {}

void WendrelCLCUI::gotResults(const ServiceSearch&, const Node&, uint32_t next, uint32_t total)
{
    printLine("%s (%d,%d)", stringTable().lookupCStr("gotResults", "Got results."), int(next), int(total));
}

bool WendrelCLCUI::showResult(const Service& entry)
{
    // Loaded once, so the check and the call use the same pointer.
    if (ResultList* results = results_.load()) results->addIfNew(entry);
    return false;
}
