/*
 * Stands between the client and its console so that an attached controller sees what the console
 * would. Each UI event is encoded and sent to the controller, and depending on the event the
 * console gets it as well or only when no controller is attached. At most one controller is
 * attached at a time, guarded by a recursive lock, while connections still waiting for a login are
 * kept in a separate list in order of arrival. createTcpUI installs the object over the console
 * and opens the admin door; destroyTcpUI and the destructor hand the roles back.
 */
#include "app/controller/TcpipUI.h"

#include "app/AdminOptions.h"
#include "app/ClientRun.h"
#include "app/WendrelApp.h"
#include "app/WendrelCLCUI.h"
#include "app/controller/ControllerMessages.h"
#include "app/controller/ControllerProtocol.h"
#include "app/controller/ControllerReports.h"
#include "app/controller/FlockControllerDoor.h"
#include "app/controller/GUIController.h"
#include "app/controller/UIStatusTask.h"
#include "core/app/Application.h"
#include "core/msg/MessageQ.h"
#include "core/records/Service.h"
#include "dht/FlockGateway.h"
#include "i4min/string/i4_str.h"
#include "net/peer/BWConnectionService.h"
#include "share/records/FileMeta.h"
#include "transfer/download/Download.h"
#include "transfer/upload/UploadPool.h"

#include <algorithm>
#include <atomic>

namespace {

// Guards theTcpUI through the whole of creation and destruction, so two callers cannot build two
// UIs.
std::mutex tcpUILock;
WendrelTcpUI* theTcpUI = nullptr;  // deleted only by destroyTcpUI

// The text of a print operation: formatted once, cut to what 180 carries.
std::string formatLine(const char* format, va_list args)
{
    i4_str text;
    if (format) text.vsprintf(format, args);
    text.truncate(ctl::kMaxLineLength);
    return text.c_str();
}

// The DHT reports to its UI from the task thread: it changes there.
class SetDhtUIMQM : public MessageQMessage
{
public:
    explicit SetDhtUIMQM(FlockUI* ui) : ui_(ui) {}
    void execute() override
    {
        // The gateway is looked up when the message runs, not when it is posted; if there is none
        // by then, nothing is set.
        if (FlockGateway* dht = theFlockGateway()) dht->context().ui = ui_;
    }

private:
    FlockUI* ui_;
};

}  // namespace

// ------------------------------------------------------------------ TcpipUI

TcpipUI::TcpipUI(WendrelCLCUI* console)
    : console_(console), statusTask_(std::make_unique<UIStatusTask>(*this, ctl::kStatusPeriodMs))
{
    // Starts with the console's setting, so putting this UI in front does not change what verbose
    // lines are shown.
    if (console_) AppUI::setVerbose(console_->isVerbose());
}

TcpipUI::~TcpipUI()
{
    // The task thread holds a plain pointer to the task, so the task must be taken off it before
    // the member that owns it is destroyed.
    if (statusTaskAdded_)
        if (Application* app = Application::instance()) app->taskThread().removeTask(statusTask_.get());
    if (console_) {
        // The console takes a role back only if this UI still holds it; a UI installed later keeps
        // its place.
        if (theAppUI() == this) setTheAppUI(console_);
        if (currentTransferUI() == this) console_->makeCurrent();
    }
    controllerResults_.deleteAll();
}

bool TcpipUI::attachController(GUIController* controller)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The first controller keeps the seat: a second login gets false here until the first has
    // detached.
    if (controller_.load() || !controller) return false;
    controller_.store(controller);
    return true;
}

void TcpipUI::detachController(GUIController* controller)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The destructor of every connection calls this, including those never attached, so only the
    // attached controller may clear the seat.
    if (controller_.load() == controller) controller_.store(nullptr);
}

bool TcpipUI::hasController()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return controller_.load() != nullptr;
}

bool TcpipUI::sendToController(const std::string& body)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    GUIController* controller = controller_.load();
    if (!controller) return false;
    // Sent with the lock held: a controller being destroyed has to wait in detachController, so
    // the pointer stays valid during the call.
    controller->send(body);
    return true;
}

void TcpipUI::subscriptionsChanged()
{
    GUIController* controller = controllerOnTaskThread();
    if (!controller) return;
    // Reached also after an unsubscribe; with the last subscription gone there is no period to
    // restart.
    if (!controller->uploadsSubscribed() && !controller->downloadsSubscribed()) return;
    // The task stays registered once added; without subscriptions it does
    // nothing, and a new subscription starts a new period.
    statusTask_->restartPeriod();
    if (statusTaskAdded_) return;
    if (Application* app = Application::instance()) {
        app->taskThread().addTask(statusTask_.get());
        statusTaskAdded_ = true;
    }
}

void TcpipUI::loginPlaceTaken(GUIController* controller, uint32_t ip)
{
    gate_.placeTaken(ip);
    // Appending keeps the list in order of arrival, which oldestWaitingLogin relies on.
    waitingLogins_.push_back({controller, ip});
}

void TcpipUI::loginPlaceLeft(GUIController* controller, uint32_t ip)
{
    auto it = std::find_if(waitingLogins_.begin(), waitingLogins_.end(),
                           [&](const WaitingLogin& w) { return w.controller == controller; });
    // A connection that is not listed frees nothing, so the gate's count cannot drop twice for one
    // place.
    if (it == waitingLogins_.end()) return;
    waitingLogins_.erase(it);
    gate_.placeFreed(ip);
}

GUIController* TcpipUI::oldestWaitingLogin() const
{
    // Addresses the gate trusts are passed over while another is waiting. With a trusted one first
    // and two others after it, the second in the list is chosen; if all are trusted, the first is.
    for (const WaitingLogin& w : waitingLogins_)
        if (!gate_.trusted(w.ip)) return w.controller;
    return waitingLogins_.empty() ? nullptr : waitingLogins_.front().controller;
}

std::unique_ptr<FileMeta> TcpipUI::findControllerResult(const Hash128& hash)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (uint32_t i = 0; i < controllerResults_.count(); ++i) {
        FileMeta* record = controllerResults_.at(i);
        // The copy is made under the lock, so the caller can use it after the list has changed.
        if (record && record->getHash() == hash) return std::make_unique<FileMeta>(*record);
    }
    return nullptr;
}

void TcpipUI::setVerbose(bool on)
{
    AppUI::setVerbose(on);
    if (console_) console_->setVerbose(on);
}

bool TcpipUI::isVerbose() const
{
    // The console's setting wins over this object's own, so a change made directly on the console
    // is seen here too.
    return console_ ? console_->isVerbose() : AppUI::isVerbose();
}

void TcpipUI::setLogFile(const char* name, bool keepExisting)
{
    if (console_) console_->setLogFile(name, keepExisting);
}

void TcpipUI::vlog(const char* format, va_list args)
{
    if (console_) console_->vlog(format, args);
}

void TcpipUI::appendToLogFile(const void* bytes, size_t length)
{
    if (console_) console_->appendToLogFile(bytes, length);
}

void TcpipUI::vprintLine(const char* format, va_list args)
{
    const std::string text = formatLine(format, args);
    sendToController(ctl::encodeLine(ctl_op::kLine, text));
    // The text is already formatted, so it goes through "%s"; a percent sign in it would otherwise
    // be taken as a new format. A plain line goes to both the controller and the console.
    if (console_) console_->printLine("%s", text.c_str());
}

void TcpipUI::vprintAndLog(const char* format, va_list args)
{
    const std::string text = formatLine(format, args);
    // Unlike a plain line, this one reaches the console, and with it the console's log, only when
    // no controller took it.
    if (sendToController(ctl::encodeLine(ctl_op::kLoggedLine, text))) return;
    if (console_) console_->printAndLog("%s", text.c_str());
}

void TcpipUI::vprintVerbose(const char* format, va_list args)
{
    const std::string text = formatLine(format, args);
    // Verbose and raw lines go to the console alone, even with a controller attached.
    if (console_) console_->printVerbose("%s", text.c_str());
}

void TcpipUI::vprintRaw(const char* format, va_list args)
{
    const std::string text = formatLine(format, args);
    if (console_) console_->printRaw("%s", text.c_str());
}

void TcpipUI::downloadAdded(Download* download)
{
    // The body is built only when there is someone to send it to; the console hears of the
    // download in either case.
    if (download && hasController()) sendToController(ctl::downloadBody(*download, downloadIds_));
    if (console_) console_->downloadAdded(download);
}

void TcpipUI::downloadRemoved(Download* download)
{
    if (download) {
        if (hasController()) sendToController(ctl::encodeDownloadGone(download->fileHash()));
        // Forgotten with or without a controller, so the table keeps no entry for a download that
        // is gone.
        downloadIds_.forget(download);
    }
    if (console_) console_->downloadRemoved(download);
}

void TcpipUI::uploadSlotRemoved(UploadSlotInterface* slot)
{
    // Comes before the branch that returns early, so the slot's entry goes whether or not a
    // controller is attached.
    slotIds_.forget(slot);
    if (hasController()) {
        sendToController(ctl::encodeSlotCount(uint32_t(theUploadPool().activeSlots().size())));
        return;
    }
    if (console_) console_->uploadSlotRemoved(slot);
}

void TcpipUI::uploadSlotChanged(UploadSlotInterface* slot)
{
    if (hasController()) {
        // With a controller attached a null slot is dropped, and the console is not told either.
        if (slot) sendToController(ctl::uploadSlotBody(*slot, slotIds_));
        return;
    }
    if (console_) console_->uploadSlotChanged(slot);
}

void TcpipUI::friendsChanged()
{
    if (sendToController(ctl::encodeEmpty(ctl_op::kFriendsChanged))) return;
    if (console_) console_->friendsChanged();
}

void TcpipUI::hashingFile(const char* text)
{
    // A null text is sent as an empty one, while the console is given the null itself.
    if (sendToController(ctl::encodeHashing(text ? text : ""))) return;
    if (console_) console_->hashingFile(text);
}

// -------------------------------------------------------------- WendrelTcpUI

WendrelTcpUI::WendrelTcpUI(WendrelCLCUI* console) : TcpipUI(console) {}

WendrelTcpUI::~WendrelTcpUI() = default;

void WendrelTcpUI::openDoor(uint32_t port)
{
    // The door is opened once; a later call with another port changes nothing.
    if (door_) return;
    door_ = new FlockControllerDoor(port, *this);
    door_->listen(FlockControllerDoor::kListenWaitMs);
    // Read before the door is handed on, because without a connection service it is deleted just
    // below.
    listeningPort_ = door_->listeningPort();
    // Whatever the result: a door without socket leaves the pool by itself.
    if (BWConnectionService* service = theBWConnectionService())
        service->addToPool(door_);
    else
        delete door_;
}

bool WendrelTcpUI::showResult(const Service& entry)
{
    if (hasController()) {
        // The encoder is given a copy, so the caller's entry is left as it was. With a controller
        // attached the console is not asked and the answer is false.
        Service copy(entry);
        sendToController(ctl::encodeDhtResult(copy));
        return false;
    }
    return console_ ? console_->showResult(entry) : false;
}

// ------------------------------------------------------------------ set-up

WendrelTcpUI* createTcpUI()
{
    std::lock_guard<std::mutex> guard(tcpUILock);
    if (theTcpUI) return theTcpUI;
    WendrelApp* app = theApplication();
    // Null until the application has its console, which this UI needs to wrap; a later call can
    // then succeed.
    if (!app || !app->ui()) return nullptr;
    auto* ui = new WendrelTcpUI(app->ui());
    theTcpUI = ui;
    // The transfer UI and the publish UI are the newest ones already.
    setTheAppUI(ui);
    app->messageQ().post(new SetDhtUIMQM(ui));
    // The door opens last, when this object is already installed as the application's UI, so the
    // first controller finds it in place.
    ui->openDoor(theAdminOptions().doorPort());
    return ui;
}

void destroyTcpUI()
{
    std::lock_guard<std::mutex> guard(tcpUILock);
    if (!theTcpUI) return;
    if (FlockGateway* dht = theFlockGateway()) {
        // Done before the delete, or the DHT would be left with a pointer to a destroyed UI. A
        // different UI set there in the meantime is left alone.
        if (dht->context().ui == static_cast<FlockUI*>(theTcpUI)) dht->context().ui = theTcpUI->console();
    }
    delete theTcpUI;
    // Cleared so that a later createTcpUI builds a new UI instead of returning the deleted one.
    theTcpUI = nullptr;
}
