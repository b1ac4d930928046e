/*
 * Carries command lines and save requests through the message queue to the global application; a
 * message copies its line, so the caller's buffer may go.
 */
#include "core/app/CommandMessages.h"

#include "core/app/Application.h"

CommandMQM::CommandMQM(const char* line) : line_(line ? line : "") {}

void CommandMQM::execute() {
    if (Application* app = Application::instance()) app->doCommand(line_.c_str());
}

DoCmdMsg::DoCmdMsg(const char* line, std::atomic<bool>* completion)
    : line_(line ? line : ""), completion_(completion) {}

void DoCmdMsg::execute() {
    if (Application* app = Application::instance()) app->doCommand(line_.c_str());
    // Set even without an application, or a waiting postLine would never return.
    if (completion_) completion_->store(true);
}

void SaveSettingsMQM::execute() {
    if (Application* app = Application::instance()) app->saveSettings();
}
