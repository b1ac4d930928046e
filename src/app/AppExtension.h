#pragma once
// A part of the client that sits above the application library and joins
// the application's construction, start, save and shutdown through this
// hook (the friend list and chat do). The program installs one before it
// builds the application; without one the application has no such part.
//
// Every call runs on the main thread; start() and listen() before the task
// thread runs, save() on the thread that saves the settings.
class BWConnectionService;
class LL;

class AppExtension {
public:
    virtual ~AppExtension() = default;
    // After the transfer gateway: the part's peer-message handlers.
    virtual void build(BWConnectionService& /*service*/) {}
    // After the application's own commands: appends to the general list.
    virtual void registerCommands(LL& /*general*/, BWConnectionService& /*service*/) {}
    // After the transfer gateway started: the part's files.
    virtual void start() {}
    // At the end of the start: the part's connection listeners.
    virtual void listen(BWConnectionService& /*service*/) {}
    // After the transfer settings were saved.
    virtual void save() {}
    // Before the connection service goes: every handler and listener off.
    virtual void takeDown(BWConnectionService& /*service*/) {}
};

// The installed extension (not owned), or null.
AppExtension* appExtension();
void setAppExtension(AppExtension* extension);
