#pragma once

#include "core/console/Console.h"
#include "core/lists/LL.h"

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>

class MessageQ;
class PageViewer;
class ServantCommand;

// The console side of the application: the two command lists, the prompt,
// the read-and-dispatch step and the yes/no question. Lines typed on the
// console are posted to the task thread and dispatched there.
class Servant {
public:
    // Longest console line; a longer one is refused whole and none of it
    // runs.
    static constexpr size_t maxLineLength = kMaxConsoleLine;
    // Longest answer to a yes/no question; a longer one answers no.
    static constexpr size_t maxAnswerLength = 81;

    Servant();
    virtual ~Servant();
    Servant(const Servant&) = delete;
    Servant& operator=(const Servant&) = delete;

    // Prints "Unrecognized command. type ? for help" (the line is not shown).
    virtual void unknownCommand(const char* line);
    // Prints "<question>?(y or n): " and reads one answer line; yes when it
    // begins with y or Y. End of input answers no.
    virtual bool askYesNo(const char* question);

    // One console step on the main thread: prompt, read a line, and either
    // ask before quitting ("q") or post the line to the task thread, wait
    // until it has run and show its buffered output. End of input clears
    // the running flag.
    void readCommand();
    // Runs one line at once on the calling thread: the master list first in
    // master mode, then the general list; the first command whose word
    // matches (ignoring case) runs.
    void doCommand(const char* line);
    // "Commands: (optional arguments)" and the help text of every command of
    // the general list that has one.
    void printHelp();
    // Formats a command line (cut below 1024 characters) and posts it to the
    // task thread; doCmdSync also waits, a second at a time, until it has run.
    void doCmd(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void doCmdSync(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Command lists of ServantCommand*, owned by the servant once appended.
    LL& generalCommands() { return general_; }
    LL& masterCommands() { return master_; }

    bool isRunning() const { return running_.load(); }
    void setRunning(bool running) { running_.store(running); }
    bool isMasterMode() const { return masterMode_.load(); }
    void setMasterMode(bool on) { masterMode_.store(on); }
    bool isDone() const { return done_.load(); }

    const char* prompt() const { return prompt_.c_str(); }
    PageViewer& pageViewer() { return *pageViewer_; }

protected:
    // The queue console lines are posted to; set by the application.
    void setCommandQueue(MessageQ* queue) { queue_ = queue; }

private:
    void postLine(const char* format, va_list args, bool wait);

    std::atomic<bool> done_{false};
    LL general_;
    LL master_;
    std::atomic<bool> masterMode_{false};
    std::string prompt_{"> "};
    std::atomic<bool> running_{true};
    std::unique_ptr<PageViewer> pageViewer_;
    MessageQ* queue_ = nullptr;
};
