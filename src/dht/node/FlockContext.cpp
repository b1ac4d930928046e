/*
 * Routes a node's console, error and verbose lines to its reporter and answers time queries from
 * its clock. The three print functions get their target from reportOf and drop the line when there
 * is none.
 */
#include "dht/node/FlockContext.h"

#include <cstdarg>

#include "core/ui/AppUI.h"
#include "dht/node/FlockClock.h"

namespace {

ReportingMechanism* reportOf(const FlockContext& context)
{
    // Tested first, so quiet silences even a node that has its own reporter.
    if (context.quiet) return nullptr;
    if (context.report) return context.report;
    return theAppUI();
}

}  // namespace

void flockPrintLine(const FlockContext& context, const char* format, ...)
{
    ReportingMechanism* report = reportOf(context);
    if (!report) return;
    va_list args;
    va_start(args, format);
    report->vprintLine(format, args);
    va_end(args);
}

void flockPrintError(const FlockContext& context, const char* format, ...)
{
    ReportingMechanism* report = reportOf(context);
    if (!report) return;
    va_list args;
    va_start(args, format);
    report->vprintAndLog(format, args);
    va_end(args);
}

void flockPrintVerbose(const FlockContext& context, const char* format, ...)
{
    ReportingMechanism* report = reportOf(context);
    if (!report || !report->isVerbose()) return;
    va_list args;
    va_start(args, format);
    report->vprintVerbose(format, args);
    va_end(args);
}

int64_t flockEpochSeconds(const FlockContext& context)
{
    if (context.clock) return context.clock->epochSeconds();
    // A temporary is enough, since SystemFlockClock holds no state.
    return SystemFlockClock().epochSeconds();
}
