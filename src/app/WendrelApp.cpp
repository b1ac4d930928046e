#include "app/WendrelApp.h"

#include "app/ClientCommands.h"
#include "app/WendrelCLCUI.h"
#include "core/app/CoreCommands.h"
#include "core/lists/LL.h"
#include "core/options/AppOptions.h"
#include "core/records/SpecialTags.h"
#include "core/strings/XMLStringTable.h"
#include "i4min/string/i4_str.h"

WendrelApp::WendrelApp(LL* arguments, WendrelCLCUI* ui) : Application(), ui_(ui)
{
    GorbleOptions& settings = theGorbleOptions();
    if (arguments) settings.setBaseDirectory(arguments, "");
    settings.load();

    initSpecialTagTable();

    registerCommands();
}

WendrelApp::~WendrelApp() = default;

void WendrelApp::registerCommands()
{
    LL& general = generalCommands();

    i4_str helpText("?\n\tPrint help");
    stringTable().lookup("helpHelp", helpText);
    for (const char* word : {"?", "help"}) {
        auto* help = new PrintWNHelpSC(word);
        help->setHelp(helpText.c_str());
        general.append(help);
    }

    general.append(new EchoSC());
    general.append(new SetScreenLinesSC());
    general.append(new SetMasterSC());
    general.append(new QuitSC());
    general.append(new SetVerboseSC());
}

void WendrelApp::startServices()
{
    Application::startServices();
    // Display names of the special tag rows and the priority names.
    applyStartupTexts();
}

void WendrelApp::saveSettings()
{
    // The options document goes last, so that every part's keys are in it.
    Application::saveSettings();
}

void WendrelApp::shutdown()
{
    Application::shutdown();
}
