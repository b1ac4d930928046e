/*
 * Turns printf-style calls into text and sends it to the page viewer, standard output or the log
 * file. A variadic front end, whether free function or member, packs its arguments into a va_list
 * and calls the matching virtual operation, so an override serves both kinds of call. The free
 * functions find their object through one atomic global pointer, which the constructor claims if
 * it is free and the destructor gives up. Logging depends on setLogFile having produced a
 * non-empty path; until then vlog and appendToLogFile write nothing.
 */
#include "core/ui/AppUI.h"

#include "core/options/AppOptions.h"
#include "core/ui/PageViewer.h"
#include "i4min/file/i4_file.h"
#include "i4min/string/i4_str.h"

#include <cstdio>
#include <ctime>

namespace {

std::atomic<AppUI*> globalUI{nullptr};

// Open flags of i4_open.
constexpr int kOpenWrite = 2;
constexpr int kOpenAppend = 4;

// Formats with the base library's formatter.
i4_str formatText(const char* format, va_list args)
{
    i4_str text;
    // A null format yields an empty text instead of reaching the formatter.
    if (format) text.vsprintf(format, args);
    return text;
}

i4_str formatCut(const char* format, va_list args)
{
    i4_str text = formatText(format, args);
    text.truncate(AppUI::kMaxFormatted);
    return text;
}

void writeStdout(const char* text, size_t length, bool newline)
{
    if (length) std::fwrite(text, 1, length, stdout);
    if (newline) std::fputc('\n', stdout);
    std::fflush(stdout);
}

void writeStdout(const i4_str& text, bool newline)
{
    writeStdout(text.c_str(), text.length(), newline);
}

}  // namespace

AppUI* theAppUI() { return globalUI.load(); }

// Replaces the pointer unconditionally, whereas the constructor only fills an empty one.
void setTheAppUI(AppUI* ui) { globalUI.store(ui); }

namespace {

// Hands the arguments to one va_list operation of the global user interface.
template <class Operation>
void throughTheUI(Operation operation, const char* format, va_list args) {
    // The pointer is loaded once, so the null test and the call use the same object. Calling
    // through a pointer to a virtual member still reaches the override of the object's real class.
    if (AppUI* ui = theAppUI()) (ui->*operation)(format, args);
}

}  // namespace

void uiPrintLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    throughTheUI(&AppUI::vprintLine, format, args);
    va_end(args);
}

void uiPrintAndLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    throughTheUI(&AppUI::vprintAndLog, format, args);
    va_end(args);
}

void uiPrintVerbose(const char* format, ...) {
    va_list args;
    va_start(args, format);
    throughTheUI(&AppUI::vprintVerbose, format, args);
    va_end(args);
}

void uiLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    throughTheUI(&AppUI::vlog, format, args);
    va_end(args);
}

// The variadic front ends of ReportingMechanism.

void ReportingMechanism::printLine(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintLine(format, args);
    va_end(args);
}

void ReportingMechanism::printAndLog(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintAndLog(format, args);
    va_end(args);
}

void ReportingMechanism::printVerbose(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintVerbose(format, args);
    va_end(args);
}

void ReportingMechanism::printRaw(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vprintRaw(format, args);
    va_end(args);
}

void ReportingMechanism::log(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vlog(format, args);
    va_end(args);
}

// AppUI

AppUI::AppUI()
{
    AppUI* none = nullptr;
    // Succeeds only while no interface is registered, so building a second AppUI leaves the first
    // one in place.
    globalUI.compare_exchange_strong(none, this);
}

AppUI::~AppUI()
{
    AppUI* self = this;
    // Clears the pointer only if it still names this object; an interface installed since by
    // setTheAppUI stays registered.
    globalUI.compare_exchange_strong(self, nullptr);
}

void AppUI::setLogFile(const char* name, bool keepExisting)
{
    logFileName_ = name ? name : "";
    std::string dir;
    if (AppOptions* settings = theAppOptions()) dir = settings->dataDirectory().c_str();
    // Without a data directory the log lies in the working directory rather
    // than at the file-system root.
    logFilePath_ = dir.empty() ? logFileName_ : dir + "/" + logFileName_;
    // With an empty name the line above could still give "dir/", so the path is cleared here. That
    // turns logging off and keeps the removal below from being aimed at the directory.
    if (logFileName_.empty()) logFilePath_.clear();
    if (!keepExisting && !logFilePath_.empty()) std::remove(logFilePath_.c_str());
}

void AppUI::vprintLine(const char* format, va_list args)
{
    PageViewer* viewer = PageViewer::current();
    // PageViewer::show() turns the viewer inactive before it prints, so the lines it sends back
    // through printLine take the standard output branch instead of being buffered again.
    if (viewer && viewer->isActive()) {
        viewer->addText(formatCut(format, args).c_str());
        return;
    }
    writeStdout(formatText(format, args), true);
}

void AppUI::vprintAndLog(const char* format, va_list args)
{
    i4_str text = formatCut(format, args);
    writeStdout(text, false);
    // The arguments were used up by the formatting above, so the finished text is passed on. It
    // goes through "%s" because it may itself contain percent signs.
    log("%s", text.c_str());
}

void AppUI::vprintVerbose(const char* format, va_list args)
{
    if (!verbose_) return;
    writeStdout(formatText(format, args), false);
}

void AppUI::vprintRaw(const char* format, va_list args)
{
    writeStdout(formatText(format, args), false);
}

void AppUI::vlog(const char* format, va_list args)
{
    i4_str message = formatCut(format, args);
    if (logFilePath_.empty()) return;

    // The file is opened and released for each message, so a path changed by setLogFile applies
    // from the next line on.
    i4_file* file = i4_open(logFilePath_.c_str(), kOpenWrite | kOpenAppend);
    if (!file) return;  // the line is lost without a message

    time_t stamp = static_cast<time_t>(now());
    char when[64];
    std::tm local{};
    // If the time cannot be converted, the message is still written, only without its stamp.
    if (localtime_r(&stamp, &local) && asctime_r(&local, when)) {
        std::string text = when;
        if (!text.empty()) {
            text.pop_back();  // asctime's newline
            file->printf("[ %s ]: ", text.c_str());
        }
    }
    file->printf("%s\n", message.c_str());
    delete file;
}

void AppUI::appendToLogFile(const void* bytes, size_t length)
{
    if (logFilePath_.empty()) return;
    i4_file* file = i4_open(logFilePath_.c_str(), kOpenWrite | kOpenAppend);
    if (!file) return;
    file->seek(file->size());
    if (bytes && length) file->write(bytes, length);
    delete file;
}

void AppUI::loadOptions(AppOptions& settings)
{
    const char* name = settings.getChildValue("logFileName");
    // Passing false deletes an existing log of that name, so each load of the options starts an
    // empty one.
    setLogFile(name ? name : "log.txt", false);
}

void AppUI::saveOptions(AppOptions& settings)
{
    settings.setChildValue("logFileName", logFileName_.c_str());
}

int64_t AppUI::now() const
{
    return static_cast<int64_t>(std::time(nullptr));
}

bool uiVerbose() {
    AppUI* ui = theAppUI();
    return ui != nullptr && ui->isVerbose();
}
