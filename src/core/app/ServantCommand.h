#pragma once

#include <string>

class UserCommand;

// A console command: its word and help text. An empty help text keeps the
// command out of the help listing. Command classes end in SC.
class ServantCommand {
public:
    ServantCommand(const char* name, const char* help);
    virtual ~ServantCommand();
    ServantCommand(const ServantCommand&) = delete;
    ServantCommand& operator=(const ServantCommand&) = delete;

    virtual void execute(UserCommand& command) = 0;
    // Runs execute and answers true when the line's word is this command's
    // name, ignoring case.
    virtual bool matchAndRun(UserCommand& command);

    const char* name() const { return name_.c_str(); }
    const char* help() const { return help_.c_str(); }
    void setHelp(const char* help) { help_ = help ? help : ""; }

private:
    std::string name_;
    std::string help_;
};
