/*
 * Holds printed lines in memory while a command runs and afterwards prints them in pages, waiting
 * for a key between pages. The first viewer built registers itself in an atomic pointer, through
 * which the user interface finds it. The order is reset(), any number of addText() calls, then
 * show(), which moves the lines out and sends them back through the user interface. A mutex guards
 * the lines and the full flag, while the settings and the active flag are atomics.
 */
#include "core/ui/PageViewer.h"

#include "core/console/Console.h"
#include "core/options/AppOptions.h"
#include "core/ui/AppUI.h"

#include <cstdio>
#include <cstring>

namespace {

std::atomic<PageViewer*> currentViewer{nullptr};

class ConsolePageKeys : public PageKeySource
{
public:
    bool interactive() override { return consoleInputIsTerminal(); }
    void clearInput() override { clearConsoleInput(); }
    int readKey() override { return readConsoleKey(); }
};

// Output of the pager goes through the global user interface, or straight
// to standard output when there is none.
void showLine(const std::string& line)
{
    if (AppUI* ui = theAppUI()) {
        ui->printLine("%s", line.c_str());
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void showRaw(const char* text)
{
    if (AppUI* ui = theAppUI()) {
        ui->printRaw("%s", text);
        return;
    }
    std::fputs(text, stdout);
    std::fflush(stdout);
}

}  // namespace

PageKeySource& consolePageKeys()
{
    static ConsolePageKeys keys;
    return keys;
}

PageViewer::PageViewer()
{
    PageViewer* none = nullptr;
    currentViewer.compare_exchange_strong(none, this);
}

PageViewer::~PageViewer()
{
    PageViewer* self = this;
    currentViewer.compare_exchange_strong(self, nullptr);
}

PageViewer* PageViewer::current() { return currentViewer.load(); }

void PageViewer::reset()
{
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
    full_ = false;
    active_ = true;
}

void PageViewer::addText(const char* text)
{
    if (!text) return;
    std::lock_guard<std::mutex> guard(mutex_);
    const char* piece = text;
    while (*piece) {
        const char* end = std::strchr(piece, '\n');
        size_t length = end ? static_cast<size_t>(end - piece) : std::strlen(piece);
        if (length) {
            // The limit is tested only when a non-empty piece arrives, so exactly 1000 lines fit
            // without the notice and the 1001st sets the flag.
            if (lines_.size() >= kMaxLines) {
                full_ = true;
                return;
            }
            lines_.emplace_back(piece, length);
        }
        if (!end) break;
        piece = end + 1;
    }
}

void PageViewer::show()
{
    // Exchanging the flag makes one caller the owner of the output if two call at once. It also
    // has to be off before showLine() runs, or the lines would be buffered again.
    if (!active_.exchange(false)) return;

    // Take the lines out, so that nothing printed while paging can touch them.
    std::vector<std::string> lines;
    bool full;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The swap keeps the lock short: it is not held while lines are printed or a key is
        // awaited.
        lines.swap(lines_);
        full = full_;
        full_ = false;
    }

    PageKeySource* source = keys_.load();
    PageKeySource& keys = source ? *source : consolePageKeys();
    const bool paging = keys.interactive();
    const size_t perPage = static_cast<size_t>(linesPerPage_.load());

    size_t position = 0;
    for (;;) {
        // The position never passes the line count, so the subtraction cannot wrap. With 50 lines
        // and 24 per page the loop prints 24, prompts, prints 24, prompts, then prints 2 here.
        // With 48 lines there is one prompt, because the last full page also ends here.
        if (!paging || lines.size() - position <= perPage) {
            for (; position < lines.size(); ++position) showLine(lines[position]);
            if (full) showLine(kFullNotice);
            return;
        }
        for (size_t end = position + perPage; position < end; ++position)
            showLine(lines[position]);

        showRaw(kPrompt);
        keys.clearInput();
        int key;
        // Other keys are ignored without repeating the prompt. A negative key must end the wait,
        // or the loop would spin forever at the end of input.
        do {
            key = keys.readKey();
        } while (key != ' ' && key != 'q' && key != 'Q' && key >= 0);
        showRaw("\n");
        // Leaving here discards the remaining lines together with the local vector, and the full
        // notice is not shown.
        if (key != ' ') return;  // 'q', or the end of input
    }
}

bool PageViewer::isActive() const { return active_.load(); }

size_t PageViewer::lineCount() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_.size();
}

bool PageViewer::setLinesPerPage(int lines)
{
    if (lines < 1) return false;
    linesPerPage_ = lines;
    return true;
}

void PageViewer::loadOptions(AppOptions& settings)
{
    int32_t lines = kDefaultLinesPerPage;
    settings.getChildInt("screenLines", lines);
    // A missing or unreadable setting leaves the preset default in place, and a stored value below
    // 1 is replaced by the default rather than by the previous setting.
    if (!setLinesPerPage(lines)) linesPerPage_ = kDefaultLinesPerPage;
}

void PageViewer::saveOptions(AppOptions& settings)
{
    settings.setChildInt("screenLines", linesPerPage_.load());
}

void PageViewer::setKeySource(PageKeySource* source) { keys_ = source; }
