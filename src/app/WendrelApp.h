#pragma once
// The client application: builds the client's parts in a fixed order,
// starts them before the task thread runs, saves their settings and takes
// them down in a fixed order, and registers the console commands.
#include <memory>

#include "app/MemoryTrim.h"
#include "core/app/Application.h"

class BCPAccessGateway;
class BWConnectionService;
class FlockGateway;
class FlockTransferBridge;
class LL;
class ResultList;
class Service;
class TransferGatewayImp;
class WendrelCLCUI;

class WendrelApp : public Application
{
public:
    // arguments: the program's arguments as i4_str*, the program path first
    // (may be null); ui: the console user interface (may be null, not owned).
    WendrelApp(LL* arguments, WendrelCLCUI* ui);
    ~WendrelApp() override;

    // Starts the parts on the calling (main) thread; once, before start().
    void startServices() override;
    // Writes every part's settings, "pref.xml" last.
    void saveSettings() override;
    // Stops the task thread, saves, then takes the parts down; once.
    void shutdown() override;

    WendrelCLCUI* ui() const { return ui_; }
    BWConnectionService* connectionService() const { return connectionService_; }
    BCPAccessGateway* shareStore() const { return shareStore_; }
    TransferGatewayImp* transferGateway() const { return transfer_; }

    // The search results of the session, numbered from 1 by "vr" and "d".
    ResultList& results() { return *results_; }
    // Appends the entry (the list takes it).
    void addResult(Service* entry);
    void clearResults();
    FlockGateway* dht() const { return dht_; }

private:
    // Builds the console command table in its order (CommandTable.cpp).
    void registerCommands();

    std::unique_ptr<ResultList> results_;
    WendrelCLCUI* ui_;
    BWConnectionService* connectionService_ = nullptr;  // owned
    FlockGateway* dht_ = nullptr;                       // owned
    // Downloads search through the DHT while both exist.
    std::unique_ptr<FlockTransferBridge> dhtBridge_;
    BCPAccessGateway* shareStore_ = nullptr;            // owned
    TransferGatewayImp* transfer_ = nullptr;            // owned
    // Gives freed memory back to the system (a task of the task thread).
    MemoryTrim memoryTrim_;
};
