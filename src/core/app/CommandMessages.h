#pragma once

#include "core/msg/MessageQ.h"

#include <atomic>
#include <string>

// A console or controller line to dispatch on the task thread through the
// global application.
class CommandMQM : public MessageQMessage {
public:
    explicit CommandMQM(const char* line);
    void execute() override;
    const char* line() const { return line_.c_str(); }

private:
    std::string line_;
};

// A formatted command line (Servant::doCmd); sets the completion flag, when
// one is given, once the line has run.
class DoCmdMsg : public MessageQMessage {
public:
    DoCmdMsg(const char* line, std::atomic<bool>* completion);
    void execute() override;
    const char* line() const { return line_.c_str(); }

private:
    std::string line_;
    std::atomic<bool>* completion_;
};

// Saves the settings through the global application (Application::
// saveSettings, which the client overrides to save all its state). Posted by
// nothing.
class SaveSettingsMQM : public MessageQMessage {
public:
    void execute() override;
};
