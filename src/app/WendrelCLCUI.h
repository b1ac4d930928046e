#pragma once
// The client's user interface: the report sink of every part (AppUI).
#include "core/ui/AppUI.h"

// The interface the client's parts report through. Never built by itself.
class WendrelUI : public AppUI
{
public:
    ~WendrelUI() override;

protected:
    WendrelUI() = default;
};

// The console user interface, built on the stack of the start-up function
// before the application; the first one built becomes the global AppUI.
class WendrelCLCUI : public WendrelUI
{
public:
    WendrelCLCUI() = default;
    ~WendrelCLCUI() override;

    // Nothing to show when the application starts or stops.
    void appStarted() override;
    void appStopped() override;
};
