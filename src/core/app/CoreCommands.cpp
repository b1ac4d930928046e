#include "core/app/CoreCommands.h"

#include "core/app/Application.h"
#include "core/app/UserCommand.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "core/ui/PageViewer.h"

namespace {

const char* text(const char* key, const char* builtin) {
    return stringTable().lookupCStr(key, builtin);
}

void printLine(const char* format, const char* line) {
    if (AppUI* ui = theAppUI()) ui->printLine(format, line);
}

void printNumber(int value) {
    if (AppUI* ui = theAppUI()) ui->printLine("%d", value);
}

bool turnsOff(const char* argument) {
    return argument && argument[0] == '-';
}

}  // namespace

EchoSC::EchoSC() : ServantCommand("echo", text("helpEcho", "echo\n\tEcho a string to the console")) {}

void EchoSC::execute(UserCommand& command) {
    // Nothing after the word: nothing to echo.
    if (const char* rest = command.restOfLine()) printLine("%s", rest);
}

SetScreenLinesSC::SetScreenLinesSC()
    : ServantCommand("lines", text("helpLines",
                                   "lines #\n\tSets the number of screen lines wendrel thinks you have")) {}

void SetScreenLinesSC::execute(UserCommand& command) {
    Application* app = Application::instance();
    if (!app) return;
    PageViewer& viewer = app->pageViewer();
    int32_t lines = 0;
    // A count below 1 would make every line a page: keep the old one.
    if (command.nextInt(lines) && viewer.setLinesPerPage(lines)) {
        printLine("%s", text("set", "set."));
        return;
    }
    printNumber(viewer.linesPerPage());
}

SetMasterSC::SetMasterSC() : ServantCommand("master", "") {}

void SetMasterSC::execute(UserCommand& command) {
    Application* app = Application::instance();
    if (!app) return;
    if (turnsOff(command.nextArg())) {
        app->setMasterMode(false);
        printLine("%s", "Master mode off.");
    } else {
        app->setMasterMode(true);
        printLine("%s", "Master mode on.");
    }
}

QuitSC::QuitSC() : ServantCommand("q", text("helpQ", "q\n\tQuit")) {}

void QuitSC::execute(UserCommand&) {
    Application* app = Application::instance();
    if (!app) return;
    if (app->askYesNo(text("areYouSureExit", "Are you sure you want to exit"))) app->setRunning(false);
}

SetVerboseSC::SetVerboseSC()
    : ServantCommand("verbose", text("helpVerbose", "verbose (-)\n\tSets debugging messages on or off(-)")) {}

void SetVerboseSC::execute(UserCommand& command) {
    AppUI* ui = theAppUI();
    if (!ui) return;
    if (turnsOff(command.nextArg())) {
        ui->setVerbose(false);
        printLine("%s", text("verboseOff", "Verbose mode off."));
    } else {
        ui->setVerbose(true);
        printLine("%s", text("verboseOn", "Verbose mode on."));
    }
}
