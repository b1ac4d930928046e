#pragma once
// The client's user interface: the report sink of every part (AppUI), the
// transfer side's interface (TransferUI), the DHT's interface (FlockUI) and
// the end of keyword searches (PublishUI).
#include <atomic>

#include "core/ui/AppUI.h"
#include "dht/node/FlockUI.h"
#include "dht/PublishUI.h"
#include "transfer/TransferUI.h"

class ResultList;

// The interface the client's parts report through. Never built by itself.
class WendrelUI : public AppUI, public TransferUI, public FlockUI, public PublishUI
{
public:
    ~WendrelUI() override;

protected:
    WendrelUI() = default;
};

// The console user interface, built on the stack of the start-up function
// before the application; the first one built becomes the global AppUI.
// Search results that pass the filter join the application's result list
// (one entry per pair of ids); nothing is printed for them.
class WendrelCLCUI : public WendrelUI
{
public:
    WendrelCLCUI() = default;
    ~WendrelCLCUI() override;

    // Nothing to show when the application starts or stops.
    void appStarted() override;
    void appStopped() override;

    // Where results go (null: they are dropped). Set by the application
    // while it lives.
    void attachResults(ResultList* results) { results_.store(results); }

    // A node ended its answer: "Got results. (next,total)".
    void gotResults(const ServiceSearch& search, const Node& node, uint32_t next, uint32_t total) override;

protected:
    bool showResult(const Service& entry) override;

private:
    // The controller's UI hands it the results while no controller is
    // attached.
    friend class WendrelTcpUI;

    std::atomic<ResultList*> results_{nullptr};
};
