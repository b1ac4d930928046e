#pragma once
// The user interface every part of the system reports through: plain lines,
// lines that are also logged, verbose-only debugging text and raw text.
//
// Formatting always goes through the base library's formatter (its %S, %I
// and %X conversions included). Text that comes from outside the program
// (names, paths, peer data) must be passed as an argument ("%s"), never as
// the format.
#include <cstdarg>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <string>

class AppOptions;

// What a reporting sink offers. The variadic operations are the ones callers
// use; a derived user interface changes behaviour by overriding the
// va_list forms.
class ReportingMechanism
{
public:
    virtual ~ReportingMechanism() = default;

    // name: file name inside the settings' data directory. Unless
    // keepExisting is set, the file is deleted so that a new log starts.
    virtual void setLogFile(const char* name, bool keepExisting) = 0;
    virtual void setVerbose(bool on) = 0;
    virtual bool isVerbose() const = 0;

    // One line. While the application's page viewer is active the text (at
    // most 511 characters) joins its buffered lines, one line per non-empty
    // piece between newlines; otherwise it goes to standard output followed
    // by a newline.
    void printLine(const char* format, ...);
    // Formats (at most 511 characters), writes the text to standard output
    // as it stands (no newline added), flushes, then logs it.
    void printAndLog(const char* format, ...);
    // Standard output, no newline added, flushed; only in verbose mode.
    void printVerbose(const char* format, ...);
    // Standard output, no newline added, flushed.
    void printRaw(const char* format, ...);
    // Appends one time-stamped line (message at most 511 characters) to the
    // log file when one is set; prints nothing.
    void log(const char* format, ...);

    virtual void vprintLine(const char* format, va_list args) = 0;
    virtual void vprintAndLog(const char* format, va_list args) = 0;
    virtual void vprintVerbose(const char* format, va_list args) = 0;
    virtual void vprintRaw(const char* format, va_list args) = 0;
    virtual void vlog(const char* format, va_list args) = 0;

    // Appends raw bytes to the log file when one is set.
    virtual void appendToLogFile(const void* bytes, size_t length) = 0;
};

// The console implementation, and the base of the client's console UI and
// of the remote controller's UI.
class AppUI : public ReportingMechanism
{
public:
    // Texts cut by the formatting operations that buffer or log.
    static constexpr size_t kMaxFormatted = 511;

    // The first AppUI built becomes the global user interface when none is
    // set; destroying the global one clears it.
    AppUI();
    ~AppUI() override;
    AppUI(const AppUI&) = delete;
    AppUI& operator=(const AppUI&) = delete;

    void setLogFile(const char* name, bool keepExisting) override;
    void setVerbose(bool on) override { verbose_ = on; }
    bool isVerbose() const override { return verbose_; }

    void vprintLine(const char* format, va_list args) override;
    void vprintAndLog(const char* format, va_list args) override;
    void vprintVerbose(const char* format, va_list args) override;
    void vprintRaw(const char* format, va_list args) override;
    void vlog(const char* format, va_list args) override;
    void appendToLogFile(const void* bytes, size_t length) override;

    // Settings key "logFileName" (default "log.txt"): loading sets the log
    // file (starting a new log), saving stores the name.
    virtual void loadOptions(AppOptions& settings);
    virtual void saveOptions(AppOptions& settings);
    // Told when the application has started and when it has shut down.
    virtual void appStarted() {}
    virtual void appStopped() {}

    // Log file name as set, and its full path; both empty until
    // setLogFile. The log is written only while the path is non-empty.
    const std::string& logFileName() const { return logFileName_; }
    const std::string& logFilePath() const { return logFilePath_; }

protected:
    // Wall-clock time, seconds since the epoch, used for log time stamps.
    virtual int64_t now() const;

private:
    std::atomic<bool> verbose_{false};
    std::string logFileName_;
    std::string logFilePath_;
};

// The global user interface, or null. Read from every thread; the remote
// controller's UI may take it over while a controller is attached.
AppUI* theAppUI();
void setTheAppUI(AppUI* ui);

// Printing through the global user interface: each does what the AppUI
// operation of the same name does, and nothing while there is none.
void uiPrintLine(const char* format, ...);
void uiPrintAndLog(const char* format, ...);
void uiPrintVerbose(const char* format, ...);
void uiLog(const char* format, ...);
// Whether verbose lines are printed now (false without a user interface);
// lets a caller skip building the text of a line nobody will see.
bool uiVerbose();
