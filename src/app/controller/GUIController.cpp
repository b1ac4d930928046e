/*
 * Carries one controller connection from its place at the door through the login to its requests.
 * The first frame goes through receiveMessage to judgeLogin, which attaches the connection to the
 * UI and sends the initial state; later frames go through processMessage to handle, which answers
 * with a message, posts work to a queue or does nothing. Until the login, clockTick watches the
 * time and the gate's waits. The UI knows the connection from the constructor on, so the
 * destructor must give back the place and detach.
 */
#include "app/controller/GUIController.h"

#include "app/AdminOptions.h"
#include "app/ClientRun.h"
#include "app/controller/AdminCookie.h"
#include "app/controller/ControllerMessages.h"
#include "app/controller/ControllerProtocol.h"
#include "app/controller/ControllerReports.h"
#include "app/controller/ControllerRequest.h"
#include "app/controller/TcpipUI.h"
#include "core/app/Application.h"
#include "core/app/CommandMessages.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/file/i4_file.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_socket.h"
#include "net/ByteBudgets.h"
#include "net/IPv4.h"
#include "net/frame/FrameFormat.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"
#include "transfer/TransferSettings.h"
#include "transfer/download/DLPool.h"
#include "transfer/download/Download.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/partial/FinishPartialMQM.h"

#include <memory>
#include <vector>

namespace {

// The payload of the frame being delivered: the bytes after the opcode.
std::vector<uint8_t> payloadOf(i4_file* stream)
{
    std::vector<uint8_t> bytes;
    if (!stream) return bytes;
    const int64_t left = stream->size() - stream->tell();
    if (left <= 0) return bytes;
    bytes.resize(size_t(left));
    // The second resize trims the buffer to what read delivered, so a short read leaves no zero
    // bytes that would pass for payload.
    bytes.resize(size_t(stream->read(bytes.data(), left)));
    return bytes;
}

// The download of the hash with a reference the caller releases, or null.
Download* findDownload(const Hash128& hash)
{
    // Without a transfer gateway there are no downloads to search, and the callers treat the null
    // like an unknown hash.
    TransferGateway* gateway = currentTransferGateway();
    return gateway ? gateway->downloads().findDownload(hash) : nullptr;
}

// The same for pause, resume, cancel and priority, which find a download
// listed as "Error loading." too (as the console's orders by number do), so
// that the controller can cancel it.
Download* findListedDownload(const Hash128& hash)
{
    TransferGateway* gateway = currentTransferGateway();
    return gateway ? gateway->downloads().findListedDownload(hash) : nullptr;
}

}  // namespace

// A place is taken even without a socket; the address is then 0, and the same address is handed
// back when the place is left.
GUIController::GUIController(i4_socket* socket, TcpipUI& ui) : TCPConnection(socket, frame::kPeerProtocol), ui_(ui)
{
    if (socket) {
        std::unique_ptr<i4_address> peer(socket->peerAddress());
        ip_ = socketPeerAddress(peer.get());
    }
    ui_.loginPlaceTaken(this, ip_);
    holdsPlace_ = true;
}

GUIController::~GUIController()
{
    leavePlace();
    ui_.detachController(this);
}

void GUIController::leavePlace()
{
    // The first frame, close and the destructor all come through here, and the flag makes sure the
    // place is given back once.
    if (!holdsPlace_) return;
    holdsPlace_ = false;
    ui_.loginPlaceLeft(this, ip_);
}

void GUIController::close()
{
    // The connection stays attached to the UI, if it was, until its destructor runs; closing only
    // frees the place, stops further work in doTask and asks for removal from the pool.
    leavePlace();
    closed_ = true;
    queueRemoval();
}

void GUIController::giveWay()
{
    // A second call would otherwise print the line again and queue another removal.
    if (closed_) return;
    i4_str text;
    uiPrintVerbose("Controller connection from %s closed: every place at the door is held, and it is the oldest "
                   "without a login\n",
                   ipToText(ip_, text));
    close();
}

bool GUIController::mustWait(TcpipUI& ui, uint32_t ip, const char* what)
{
    const AdminGate::Turn turn = ui.gate().turnOf(ip);
    if (turn == AdminGate::Turn::Now) return false;
    // The answer is still true when no line is printed: only the logging is limited to the first
    // connection of a wait, not the waiting.
    if (!ui.gate().firstClosedInWait(ip, turn)) return true;
    i4_str text;
    if (turn == AdminGate::Turn::AddressWaits)
        uiPrintVerbose("Controller %s from %s closed unread: that address waits %lld ms more after wrong logins "
                       "(the others of this wait are closed without a line)\n",
                       what, ipToText(ip, text), static_cast<long long>(ui.gate().addressWaitBefore(ip)));
    else
        uiPrintVerbose("Controller %s from %s closed unread: the door waits %lld ms more after wrong logins from "
                       "many addresses (the others of this wait are closed without a line)\n",
                       what, ipToText(ip, text), static_cast<long long>(ui.gate().doorWaitBefore(ip)));
    return true;
}

void GUIController::clockTick(int32_t elapsedMs)
{
    TCPConnection::clockTick(elapsedMs);
    if (loggedIn_ || closed_) return;
    // A wrong login of its address since it came: the wait is the gate's,
    // not a place held.
    if (ui_.gate().addressWaitBefore(ip_) > 0) {
        // Called for its log line alone; the wait found above is reason enough to close, so the
        // answer is not used.
        mustWait(ui_, ip_, "connection");
        close();
        return;
    }
    // Only forward time counts. Ticks of 2000, 2000 and 1000 ms bring the sum to 5000, which
    // reaches the limit and closes the connection on the third tick.
    if (elapsedMs > 0) waitingMs_ += elapsedMs;
    if (waitingMs_ < kLoginTimeoutMs) return;
    uiPrintVerbose("Controller connection closed: no login within %d ms\n", int(kLoginTimeoutMs));
    close();
}

FlockController::~FlockController() = default;

bool GUIController::doTask()
{
    if (closed_) return false;
    // The budgets are shared with other connections. They are lifted for this one's turn and then
    // put back to the saved values, so whatever the controller's traffic took from them is not
    // charged to anyone else.
    const int32_t savedDownload = downloadBudget;
    const int32_t savedUpload = uploadBudget;
    downloadBudget = kUnlimitedBudget;
    uploadBudget = kUnlimitedBudget;
    const bool work = TCPConnection::doTask();
    downloadBudget = savedDownload;
    uploadBudget = savedUpload;
    clearSinceSample();
    return work;
}

void GUIController::send(const std::string& body)
{
    queuePacket(ctl::controllerFrame(body));
}

bool GUIController::loginAccepted(const std::string& name, const std::string& password)
{
    const AdminOptions& admin = theAdminOptions();
    const i4_secureStr adminPass = admin.password();
    const std::string expected(adminPass.c_str());
    // An empty admin password means no remote control by name and password.
    if (!expected.empty()) {
        // Both comparisons run before either result is looked at, so a wrong name does not skip
        // the password check.
        const bool nameOk = ctl::sameSecret(name, admin.name());
        const bool passOk = ctl::sameSecret(password, expected);
        if (nameOk && passOk) return true;
    }
    // The cookie is tried after a failed password as well as when no admin password is set, so a
    // local login works in both cases.
    return name == ctl::kCookieLoginName && ctl::isAdminCookie(password);
}

int GUIController::receiveMessage(uint8_t opcode, i4_file* stream)
{
    // Whatever the answer, the place goes back to the door now.
    leavePlace();
    // The place is already given back at this point, so an accepted controller no longer counts
    // among the waiting logins, and a refused one does not hold a place until it is removed.
    const int answer = judgeLogin(opcode, stream);
    if (answer == kFirstRefused) closed_ = true;  // the connection layer removes it
    return answer;
}

int GUIController::judgeLogin(uint8_t opcode, i4_file* stream)
{
    if (opcode != ctl_op::kLogin) return kFirstRefused;
    // Asked before the payload is read, so during a wait even the right password is refused and
    // does not end the wait.
    if (mustWait(ui_, ip_, "login")) return kFirstRefused;
    const std::vector<uint8_t> payload = payloadOf(stream);
    ctl::ControllerRequest login;
    // A malformed login closes the connection but is not reported to the gate, so it starts no
    // wait; only a readable login with wrong words does.
    if (!ctl::readControllerRequest(opcode, payload.data(), payload.size(), login)) {
        reportRefusal("malformed login");
        return kFirstRefused;
    }
    if (!loginAccepted(login.name, login.password)) {
        // The gate must hear of the refusal before the verbose line below asks it how long the
        // address now waits.
        ui_.gate().loginRefused(ip_);
        ui_.printLine("%s", stringTable().lookupCStr("invalidNamePass", "Invalid name and pass"));
        i4_str text;
        uiPrintVerbose("Controller login from %s was wrong: that address waits %lld ms before its next\n",
                       ipToText(ip_, text), static_cast<long long>(ui_.gate().addressWaitBefore(ip_)));
        return kFirstRefused;
    }
    // The gate learns of the right password before the attach is tried, so a login refused only
    // because another controller is attached does not count as a wrong one.
    ui_.gate().loginAccepted(ip_);
    if (!ui_.attachController(this)) {
        ui_.printLine("%s", stringTable().lookupCStr("anotherControl", "Another Control attempt"));
        return kFirstRefused;
    }
    // From here clockTick no longer applies the login time limit or the gate's waits to this
    // connection.
    loggedIn_ = true;
    for (const std::string& body : ctl::initialStateBodies(ui_.downloadIds(), ui_.slotIds())) send(body);
    return kFirstAccepted;
}

bool GUIController::processMessage(uint8_t opcode, i4_file* stream)
{
    const std::vector<uint8_t> payload = payloadOf(stream);
    ctl::ControllerRequest request;
    // False is for a payload that cannot be read. A readable request that names an unknown hash or
    // a value out of range gets true from handle and leaves the connection open.
    if (!ctl::readControllerRequest(opcode, payload.data(), payload.size(), request)) {
        reportRefusal(ctl_op::opcodeName(opcode));
        return false;
    }
    return handle(request);
}

bool GUIController::handle(ctl::ControllerRequest& request)
{
    using namespace ctl_op;
    const uint8_t op = request.opcode;
    // The reserved range is answered before the switch, so a case added below for an opcode in
    // that range would not be reached.
    if (op >= kReservedFirst && op <= kReservedLast) {
        ui_.printLine("Not implemented.");
        return true;
    }
    switch (op) {
    case kQuit:
        endConsoleLoop();
        return true;
    case kCommand:
        // The quit word would ask its question on the console: it quits at
        // once, as 101 does.
        if (ctl::isQuitLine(request.line)) {
            endConsoleLoop();
        } else if (Application* app = Application::instance()) {
            // The command is queued for the application, not run here, so this function returns
            // before its effect is seen. Without an application the line is dropped.
            app->messageQ().post(new CommandMQM(request.line.c_str()));
        }
        return true;
    case kSearch:
        // Controller searches are not run; the expression is only read.
        return true;
    case kDownloadResult:
        // The lookup gives a copy of the stored result, so the record stays valid here even if the
        // stored results change. An unknown hash is ignored.
        if (std::unique_ptr<FileMeta> record = ui_.findControllerResult(request.hash)) postDownload(*record);
        return true;
    case kPause:
    case kResume:
    case kCancel: {
        // The lookup adds a reference, which must be released on every path once a download has
        // been found.
        Download* download = findListedDownload(request.hash);
        if (!download) return true;
        // The message holds a reference of its own.
        if (op == kPause)
            postTransferMessage(new DownloadPauseMQM(download));
        else if (op == kResume)
            postTransferMessage(new DownloadResumeMQM(download));
        else
            postTransferMessage(new DownloadCancelMQM(download));
        download->release();
        return true;
    }
    case kPriority: {
        // The limit itself is already out of range, unlike the file priority below, whose maximum
        // is allowed. A value out of range is ignored without an answer.
        if (request.value >= ctl::kPriorityLimit) return true;
        if (Download* download = findListedDownload(request.hash)) {
            if (TransferGateway* gateway = currentTransferGateway())
                gateway->downloads().setPriority(download, request.value);
            download->release();
        }
        return true;
    }
    case kGetSharedDirs:
        send(ctl::sharedDirsBody());
        return true;
    case kSubscribeDownloads:
        // The flag is set before subscriptionsChanged, which reads it and returns early when
        // neither subscription is on. The status sent in between gives the controller a first
        // report without waiting for a period.
        downloadsSubscribed_ = true;
        send(ctl::downloadStatusBody(ui_.downloadIds()));
        ui_.subscriptionsChanged();
        return true;
    case kUnsubscribeDownloads:
        // Ending one subscription leaves the other running; if it is still on, the call below
        // restarts its period.
        downloadsSubscribed_ = false;
        ui_.subscriptionsChanged();
        return true;
    case kSubscribeUploads:
        uploadsSubscribed_ = true;
        send(ctl::uploadStatusBody(ui_.slotIds()));
        ui_.subscriptionsChanged();
        return true;
    case kUnsubscribeUploads:
        uploadsSubscribed_ = false;
        ui_.subscriptionsChanged();
        return true;
    case kGetSharedFiles:
        send(ctl::sharedFilesBody());
        return true;
    case kGetStatus:
        send(ctl::statusBody());
        return true;
    case kDownloadFile:
        if (request.record) postDownload(*request.record);
        return true;
    case kGetAvailability:
        // This lookup is the narrower one, which does not find a download listed as failing to
        // load.
        if (Download* download = findDownload(request.hash)) {
            send(ctl::availabilityBody(*download, ui_.downloadIds()));
            download->release();
        }
        return true;
    case kGetDiskStatus:
        send(ctl::diskStatusBody());
        return true;
    case kSetFilePriority:
        if (request.value <= ctl::kMaxFilePriority)
            if (AccessGateway* store = AccessGateway::current()) store->setPriority(request.hash, request.value);
        return true;
    case kIgnored212:
    case kIgnored214:
    case kCount:
        return true;
    default:
        // Opcodes not handled here go to the base class with no stream, because the payload has
        // already been read off it.
        return TCPConnection::processMessage(op, nullptr);
    }
}
