#include "transfer/handlers/HttpSocketConnectThread.h"

#include <cstdio>
#include <memory>

#include "i4min/error/i4_error.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_http_url.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_socket.h"
#include "i4min/string/i4_str.h"

namespace {

// HTTP sources connect directly, whatever proxy the peer side uses. Connect
// threads are detached and may still be connecting while the process exits:
// the protocol object is never destroyed, so none of them calls into a
// destroyed one.
i4_protocol& directProtocol() {
    static i4_tcpip_protocol* protocol = new i4_tcpip_protocol(nullptr);
    return *protocol;
}

}  // namespace

HttpSocketConnectThread::Result::~Result() { delete socket; }

HttpSocketConnectThread::HttpSocketConnectThread(const char* url)
    : url_(url ? url : ""), result_(std::make_shared<Result>()) {
    if (url_.empty()) throw i4_err("couldn't make httpsocketconnecthread: url is empty");
}

HttpSocketConnectThread::~HttpSocketConnectThread() = default;

std::shared_ptr<HttpSocketConnectThread::Result> HttpSocketConnectThread::launch() {
    std::shared_ptr<Result> result = result_;
    bool running = false;
    {
        std::lock_guard<std::mutex> starting(result->launching);
        start();
        running = state() == Running;
    }
    if (!running) {
        // No thread could be made: the connect fails at once.
        {
            std::lock_guard<std::mutex> hold(result->mutex);
            result->done = 1;
        }
        delete this;
    }
    return result;
}

void HttpSocketConnectThread::connectInto(const std::string& url, Result& result) {
    i4_str host, path;
    int32_t port = 80;
    std::string hostText, pathText, address;
    i4_socket* socket = nullptr;
    if (i4_http_split_url(url.c_str(), host, port, path)) {
        hostText = host.c_str();
        pathText = path.c_str();
        std::unique_ptr<i4_address> to(i4_resolve_name(host.c_str()));
        if (to) {
            to->setPort(static_cast<uint16_t>(port));
            if (auto* ip = dynamic_cast<i4_tcpip_address*>(to.get())) {
                char text[32];
                std::snprintf(text, sizeof text, "%u.%u.%u.%u:%d", ip->octet(0), ip->octet(1), ip->octet(2),
                              ip->octet(3), port);
                address = text;
            }
            socket = directProtocol().connect(to.get(), I4_SOCK_STREAM, true, 0, 0);
            if (socket != nullptr) socket->setBlocking(false);
        }
    }
    std::lock_guard<std::mutex> hold(result.mutex);
    result.host = hostText;
    result.path = pathText;
    result.address = address;
    result.port = static_cast<uint16_t>(port);
    result.socket = socket;
    result.done = 1;
}

void HttpSocketConnectThread::run() {
    { std::lock_guard<std::mutex> launched(result_->launching); }
    requestStop();
    connectInto(url_, *result_);
}

void HttpSocketConnectThread::onStop() {
    // The last act of the thread: nothing touches the object afterwards.
    delete this;
}
