#include "app/ClientCommands.h"

#include "core/app/Application.h"
#include "core/ui/AppUI.h"
#include "core/ui/PageViewer.h"

PrintWNHelpSC::PrintWNHelpSC(const char* word) : ServantCommand(word, "") {}

void PrintWNHelpSC::execute(UserCommand&)
{
    Application* app = Application::instance();
    if (!app) return;
    app->pageViewer().reset();
    app->printHelp();
    uiPrintLine("%s", kClientWebPageLine);
}
