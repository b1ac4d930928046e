#pragma once
// Buffers what a console command prints and shows it a page at a time once
// the command is done.
//
// A command that prints many lines calls reset() first (on the task thread);
// from then on AppUI::printLine hands its lines to the viewer. The console
// step calls show() after the command; show() turns the viewer off again,
// prints the lines page by page and frees them.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class AppOptions;

// Where the pager's keys come from. The console source reads single keys
// from the terminal; tests supply their own.
class PageKeySource
{
public:
    virtual ~PageKeySource() = default;
    // False when there is nobody to page for (standard input is not a
    // terminal): everything is then printed without stopping.
    virtual bool interactive() = 0;
    // Clears the input's error state before a key is read.
    virtual void clearInput() {}
    // One key, unbuffered and without echo; -1 at the end of input.
    virtual int readKey() = 0;
};

// Single keys from standard input through the console primitives.
PageKeySource& consolePageKeys();

class PageViewer
{
public:
    static constexpr size_t kMaxLines = 1000;
    static constexpr int kDefaultLinesPerPage = 24;
    static constexpr const char* kFullNotice = "PageViewer is full...";
    static constexpr const char* kPrompt = "press space bar for next page, 'q' to quit";

    // The first viewer built (the application's) becomes the current one,
    // which AppUI::printLine feeds; destroying it clears that.
    PageViewer();
    virtual ~PageViewer();
    PageViewer(const PageViewer&) = delete;
    PageViewer& operator=(const PageViewer&) = delete;

    static PageViewer* current();

    // Turns buffering on and drops any lines held.
    void reset();
    // Splits the text at newlines and holds each non-empty piece as a line
    // while room remains; a null text is ignored. Text that does not fit is
    // dropped and the full notice is shown after the last line.
    void addText(const char* text);
    // When active: turns buffering off and prints the held lines through
    // the global user interface, a page at a time with the prompt in
    // between (space: next page, 'q' or the end of input: stop), then frees
    // them. Does nothing when inactive.
    void show();

    bool isActive() const;
    size_t lineCount() const;

    int linesPerPage() const { return linesPerPage_; }
    // Values below 1 are refused and the old value kept; answers whether
    // the value was taken.
    bool setLinesPerPage(int lines);

    // Settings key "screenLines" (default 24).
    void loadOptions(AppOptions& settings);
    void saveOptions(AppOptions& settings);

    // The source of the pager's keys; null restores the console.
    void setKeySource(PageKeySource* source);

private:

    mutable std::mutex mutex_;  // lines may arrive from any printing thread
    std::vector<std::string> lines_;
    bool full_ = false;  // text was dropped for want of room
    std::atomic<int> linesPerPage_{kDefaultLinesPerPage};
    std::atomic<bool> active_{false};
    std::atomic<PageKeySource*> keys_{nullptr};
};
