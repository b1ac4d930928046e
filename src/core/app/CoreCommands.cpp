/*
 * Implements small console commands that act on shared state: the page viewer, the run flag and
 * master mode of the global application, and the verbose flag of the global UI. A dispatched line
 * reaches execute as a UserCommand, from which the command takes its arguments. Where the
 * application or UI it needs is absent, a command does nothing.
 */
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

// Looks at the first character only, so "-" and "-x" both turn off, while "off" or no argument
// turns on.
bool turnsOff(const char* argument) {
    return argument && argument[0] == '-';
}

}  // namespace

EchoSC::EchoSC() : ServantCommand("echo", text("helpEcho", "echo\n\tEcho a string to the console")) {}

// Passes the text as an argument of "%s", so a typed percent sign is printed and not read as a
// format.
void EchoSC::execute(UserCommand& command) {
    // Nothing after the word: nothing to echo.
    if (const char* rest = command.restOfLine()) uiPrintLine("%s", rest);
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
        uiPrintLine("%s", text("set", "set."));
        return;
    }
    // Reached without a number or with a refused one; the count shown is the one still in force.
    uiPrintLine("%d", viewer.linesPerPage());
}

// The empty help text keeps the word out of printHelp.
SetMasterSC::SetMasterSC() : ServantCommand("master", "") {}

void SetMasterSC::execute(UserCommand& command) {
    Application* app = Application::instance();
    if (!app) return;
    if (turnsOff(command.nextArg())) {
        app->setMasterMode(false);
        uiPrintLine("%s", "Master mode off.");
    } else {
        app->setMasterMode(true);
        uiPrintLine("%s", "Master mode on.");
    }
}

QuitSC::QuitSC() : ServantCommand("q", text("helpQ", "q\n\tQuit")) {}

// Servant::readCommand answers a bare "q" itself; a line such as "q now" or one sent by doCmd gets
// here and asks on the dispatching thread.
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
        uiPrintLine("%s", text("verboseOff", "Verbose mode off."));
    } else {
        ui->setVerbose(true);
        uiPrintLine("%s", text("verboseOn", "Verbose mode on."));
    }
}

PrintHelpSC::PrintHelpSC(const char* word, const char* help) : ServantCommand(word, help) {}

void PrintHelpSC::execute(UserCommand&) {
    if (Application* app = Application::instance()) app->printHelp();
}

VersionSC::VersionSC(const char* word, const char* help) : ServantCommand(word, help) {}

void VersionSC::execute(UserCommand&) { uiPrintLine("%s", kVersionText); }
