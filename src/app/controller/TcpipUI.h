#pragma once
// The user interface in front of the console while "-g" serves a remote
// controller. It is the global UI, the transfer UI and the DHT UI; while a
// controller is attached it turns what the client reports into controller
// messages, and it passes every printed line on to the console UI.
//
// Threads: reports arrive from the task thread and, for printed lines, from
// the main thread and the hasher. The attached controller is only ever used
// under the UI's lock, and nothing but queuing a frame happens under it, so
// a controller that the task thread is deleting is never touched. The
// controller itself attaches and detaches on the task thread.
#include <atomic>
#include <cstdarg>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/controller/AdminGate.h"
#include "app/controller/ControllerHandles.h"
#include "core/ui/AppUI.h"
#include "dht/node/FlockUI.h"
#include "dht/PublishUI.h"
#include "share/records/FileList.h"
#include "transfer/TransferUI.h"

class FlockControllerDoor;
class GUIController;
class Hash128;
class UIStatusTask;
class WendrelCLCUI;

class TcpipUI : public AppUI, public TransferUI
{
public:
    // console: the console UI, which outlives this one (not owned).
    explicit TcpipUI(WendrelCLCUI* console);
    ~TcpipUI() override;

    // Attaches the controller when none is; false otherwise.
    bool attachController(GUIController* controller);
    // Detaches it when it is the attached one.
    void detachController(GUIController* controller);
    bool hasController();
    // Sends the body to the attached controller, if any; answers whether one
    // was attached.
    bool sendToController(const std::string& body);
    // The controller as the task thread sees it (it attaches and detaches
    // there); other threads use sendToController.
    GUIController* controllerOnTaskThread() const { return controller_.load(); }

    // Controller connections that have not logged in yet, by address, and
    // the wrong logins of each address (task thread): each connection holds
    // a place from its construction until it logs in or goes.
    AdminGate& gate() { return gate_; }
    int pendingLogins() const { return gate_.placesTaken(); }
    // A connection takes its place, or leaves it; the UI keeps them in the
    // order they came.
    void loginPlaceTaken(GUIController* controller, uint32_t ip);
    void loginPlaceLeft(GUIController* controller, uint32_t ip);
    // The connection that gives way when every place is held: the oldest
    // from an address that never logged in rightly, else the oldest. Null
    // when none holds a place.
    GUIController* oldestWaitingLogin() const;

    // A subscription of the attached controller changed.
    void subscriptionsChanged();

    // The results a controller may download by hash (207); nothing adds to
    // them. A copy of the record, or null.
    std::unique_ptr<FileMeta> findControllerResult(const Hash128& hash);

    ctl::HandleTable& downloadIds() { return downloadIds_; }
    ctl::HandleTable& slotIds() { return slotIds_; }
    WendrelCLCUI* console() const { return console_; }

    // AppUI: the verbose flag and the log are the console's.
    void setVerbose(bool on) override;
    bool isVerbose() const override;
    void setLogFile(const char* name, bool keepExisting) override;
    void vlog(const char* format, va_list args) override;
    void appendToLogFile(const void* bytes, size_t length) override;
    // Lines: to the controller (180, 181) and the console as the Part of
    // each operation says; formatted once, at most 2047 characters.
    void vprintLine(const char* format, va_list args) override;
    void vprintAndLog(const char* format, va_list args) override;
    void vprintVerbose(const char* format, va_list args) override;
    void vprintRaw(const char* format, va_list args) override;

    // TransferUI.
    void downloadAdded(Download* download) override;
    void downloadRemoved(Download* download) override;
    void uploadSlotRemoved(UploadSlotInterface* slot) override;
    void uploadSlotChanged(UploadSlotInterface* slot) override;
    void friendsChanged() override;
    void hashingFile(const char* text) override;

protected:
    WendrelCLCUI* console_;

private:
    std::recursive_mutex lock_;
    std::atomic<GUIController*> controller_{nullptr};
    AdminGate gate_;
    struct WaitingLogin {
        GUIController* controller;
        uint32_t ip;
    };
    std::vector<WaitingLogin> waitingLogins_;  // oldest first
    ctl::HandleTable downloadIds_{1, 2};
    ctl::HandleTable slotIds_{2, 2};
    FileList controllerResults_;
    std::unique_ptr<UIStatusTask> statusTask_;
    bool statusTaskAdded_ = false;
};

// The controller UI with the DHT's interface: search results that pass the
// filter go to the controller as 186 while one is attached, else into the
// console's result list. It owns the admin door.
class WendrelTcpUI : public TcpipUI, public FlockUI, public PublishUI
{
public:
    explicit WendrelTcpUI(WendrelCLCUI* console);
    ~WendrelTcpUI() override;

    // Opens the admin door on the port and adds it to the connection pool;
    // a port that cannot be opened is reported by the door.
    void openDoor(uint32_t port);
    // The port the door listens on (0 when it could not open).
    uint32_t listeningPort() const { return listeningPort_; }

protected:
    bool showResult(const Service& entry) override;

private:
    FlockControllerDoor* door_ = nullptr;  // owned by the pool once added
    uint32_t listeningPort_ = 0;
};

// Builds the controller UI on the console UI of the running application and
// makes it the global UI, transfer UI and DHT UI, with its door on the admin
// port. Once; a second call does nothing. Main thread.
WendrelTcpUI* createTcpUI();
// Puts the console UI back and deletes the controller UI; after the
// application's shutdown (the pool and its controllers are gone).
void destroyTcpUI();
