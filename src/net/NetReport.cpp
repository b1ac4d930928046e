/*
 * Passes printf-style messages of the network code on to the global user interface, each function
 * packing its arguments into a va_list for the matching call there. The interface is looked up
 * anew on every call, so reporting starts to work as soon as one exists.
 */
#include "net/NetReport.h"

#include <cstdarg>

#include "core/ui/AppUI.h"

void netPrintLine(const char* format, ...)
{
    AppUI* ui = theAppUI();
    if (!ui) return;
    va_list args;
    va_start(args, format);
    ui->vprintLine(format, args);
    va_end(args);
}

void netPrintVerbose(const char* format, ...)
{
    AppUI* ui = theAppUI();
    if (!ui) return;
    va_list args;
    va_start(args, format);
    ui->vprintVerbose(format, args);
    va_end(args);
}

void netPrintAndLog(const char* format, ...)
{
    AppUI* ui = theAppUI();
    if (!ui) return;
    va_list args;
    va_start(args, format);
    ui->vprintAndLog(format, args);
    va_end(args);
}

void netLog(const char* format, ...)
{
    AppUI* ui = theAppUI();
    if (!ui) return;
    va_list args;
    va_start(args, format);
    ui->vlog(format, args);
    va_end(args);
}

bool netVerbose()
{
    AppUI* ui = theAppUI();
    // The null test must come first, as it guards the call.
    return ui != nullptr && ui->isVerbose();
}
