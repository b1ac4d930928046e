/*
 * Reads console lines, finds the command for each and runs it, on the task thread when a queue is
 * set and on the calling thread otherwise. readCommand posts a line and sleeps until doCommand
 * raises done_, then calls the page viewer; doCmd and doCmdSync share postLine, where the waiting
 * form uses a flag of its own. Both paths end in doCommand, which asks the command lists in order.
 */
#include "core/app/Servant.h"

#include "core/app/CommandMessages.h"
#include "core/app/ServantCommand.h"
#include "core/app/UserCommand.h"
#include "core/console/Console.h"
#include "core/msg/MessageQ.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "core/ui/PageViewer.h"
#include "i4min/string/i4_text.h"
#include "i4min/time/i4_time.h"

#include <cstdio>
#include <cstring>

namespace {

// The wait looks at done_ at this interval: a command that takes 130 ms is noticed after about 200
// ms.
constexpr int64_t kCommandPollMs = 100;
constexpr int kMaxFormattedCommand = 1024;

// One line through the global user interface; straight to standard output
// when there is none.
void printLine(const char* format, const char* text) {
    if (AppUI* ui = theAppUI()) {
        ui->printLine(format, text);
        return;
    }
    char buffer[AppUI::kMaxFormatted + 1];
    i4_snprintf(buffer, sizeof buffer, format, text);
    std::fputs(buffer, stdout);
    std::fputc('\n', stdout);
}

void deleteCommands(LL& commands) {
    while (auto* command = static_cast<ServantCommand*>(commands.removeAt(0))) delete command;
}

// Stops at the first match, so of two commands with the same word the one earlier in the list
// runs.
bool offer(LL& commands, UserCommand& command) {
    LLIterator it(commands);
    while (it.hasNext()) {
        if (static_cast<ServantCommand*>(it.next())->matchAndRun(command)) return true;
    }
    return false;
}

}  // namespace

Servant::Servant() : pageViewer_(std::make_unique<PageViewer>()) {}

Servant::~Servant() {
    deleteCommands(general_);
    deleteCommands(master_);
}

void Servant::unknownCommand(const char*) {
    printLine("%s\n", stringTable().lookupCStr("STRINGS_UNKNOWN_COMMAND",
                                               "Unrecognized command. type ? for help"));
}

bool Servant::askYesNo(const char* question) {
    printLine("%s?(y or n): ", question ? question : "");
    clearConsoleInput();
    std::string answer;
    if (readConsoleLine(answer, maxAnswerLength) != ConsoleRead::line) return false;
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

void Servant::readCommand() {
    std::fputs(prompt_.c_str(), stdout);
    std::fflush(stdout);

    clearConsoleInput();
    std::string text;
    const ConsoleRead read = readConsoleLine(text, maxLineLength);
    if (read == ConsoleRead::end) {
        // End of input: nobody is left to type, so end the console loop as
        // a confirmed "q" would.
        std::fputc('\n', stdout);
        std::fflush(stdout);
        running_ = false;
        return;
    }
    if (read == ConsoleRead::tooLong) {
        // Nothing of it runs: a tail taken for a command of its own would
        // run whatever a pasted text carries there.
        char message[96];
        std::snprintf(message, sizeof message, "Line too long (more than %zu characters): nothing of it was run.",
                      maxLineLength);
        printLine("%s", message);
        return;
    }
    const char* line = text.c_str();
    // Cleared before the post: cleared later, it could wipe out the mark of a line that had
    // already run, and the wait below would not end.
    done_ = false;

    // "q" is answered here on the console thread, whatever its case or the
    // blanks around it, so the question never waits on the task thread.
    UserCommand words(line);
    // For example "Q" is caught here, while "q now" has an argument and is dispatched as an
    // ordinary line.
    if (i4_stricmp(words.word(), "q") == 0 && words.nextArg() == nullptr) {
        if (askYesNo(stringTable().lookupCStr("areYouSureExit", "Are you sure you want to exit")))
            running_ = false;
        return;
    }

    if (!queue_) {
        doCommand(line);
    } else {
        queue_->post(new CommandMQM(line));
        while (!done_.load()) i4_sleep_ms(kCommandPollMs);
    }
    pageViewer_->show();
}

void Servant::doCommand(const char* line) {
    UserCommand command(line);
    // A match in the master list leaves the general list unasked, so a master command can take the
    // place of a general one with the same word.
    bool matched = masterMode_.load() && offer(master_, command);
    if (!matched) matched = offer(general_, command);
    if (!matched && line && line[0] != '\0') unknownCommand(line);
    // Raised last, and also for an unmatched line, because readCommand sleeps until it sees it.
    done_ = true;
}

void Servant::printHelp() {
    printLine("%s", stringTable().lookupCStr("helpCommand", "Commands: (optional arguments)"));
    LLIterator it(general_);
    while (it.hasNext()) {
        auto* command = static_cast<ServantCommand*>(it.next());
        if (command->help()[0] != '\0') printLine("%s", command->help());
    }
}

void Servant::postLine(const char* format, va_list args, bool wait) {
    char line[kMaxFormattedCommand];
    i4_sprintf(line, sizeof line, format, args);
    if (!queue_) {
        doCommand(line);
        return;
    }
    if (!wait) {
        queue_->post(new DoCmdMsg(line, nullptr));
        return;
    }
    // The flag lives on this stack frame, so the function must not return before the message has
    // set it.
    std::atomic<bool> completed{false};
    queue_->post(new DoCmdMsg(line, &completed));
    while (!completed.load()) i4_sleep(1);
}

void Servant::doCmd(const char* format, ...) {
    va_list args;
    va_start(args, format);
    postLine(format, args, false);
    va_end(args);
}

// Must not be called on the task thread while a queue is set: the thread would wait for a message
// that it has to run itself.
void Servant::doCmdSync(const char* format, ...) {
    va_list args;
    va_start(args, format);
    postLine(format, args, true);
    va_end(args);
}
