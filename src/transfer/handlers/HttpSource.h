#pragma once
// HttpProtocol: the built-in protocol handler for "http://" links.
// HttpSource: one web server as the source of a download. It asks its
// download for byte ranges and fetches each with a GET carrying a Range
// header over one kept-alive TCP connection (a new one when the server asks
// to close); only the connect runs on a thread of its own
// (HttpSocketConnectThread). process() is driven from the task thread.
//
// States: 0 failed, 1 connect, 2 connecting, 3 request, 4 response, 5 body,
// 6 paused, 7 waiting to retry (after a 503), 8 idle (after a reset).
//
// What a server sends is checked before it is used: the head is gathered
// up to its blank line (at most 16 KiB); a "Content-Length" must equal the
// range asked for, a "Content-Range" must name that range and the file's
// size; body bytes are written only inside the range, and a byte beyond it
// fails the source. Every redirect counts against the limit of 10.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/hash/FileHash.h"
#include "transfer/handlers/HandlerInterfaces.h"
#include "transfer/handlers/HttpRangeResponse.h"
#include "transfer/handlers/HttpSocketConnectThread.h"

class i4_socket;

class HttpProtocol : public IProtocolHandler {
public:
    static constexpr const char* kScheme = "http://";
    // An HttpSource when the link begins "http://", else null.
    IOtherSourceHandler* makeSource(IDownloadHandle* download, const char* link) override;
};

class HttpSource : public IOtherSourceHandler {
public:
    enum State : int32_t {
        kFailed = 0,
        kConnect = 1,
        kConnecting = 2,
        kRequest = 3,
        kResponse = 4,
        kBody = 5,
        kPaused = 6,
        kWaitRetry = 7,
        kIdle = 8,
    };
    enum Status : int32_t {
        kStatusPaused = 0,
        kStatusConnecting = 1,
        kStatusRequested = 3,
        kStatusReceiving = 5,
        kStatusFailed = 6,
        kStatusReset = 11,
    };
    static constexpr size_t kBufferSize = 10240;
    static constexpr size_t kMaxRequest = 10239;
    static constexpr uint32_t kMaxRedirects = 10;
    static constexpr uint32_t kMaxRetries = 3;
    // A 200 answer is taken only for files below this size.
    static constexpr uint64_t kWholeFileLimit = kPartSize;
    static constexpr int32_t kRetryBaseMs = 60'000;
    static constexpr int32_t kRetryRandomMs = 59'000;
    static constexpr int32_t kRetryStepMs = 5'000;
    static constexpr int32_t kRateSampleMs = 1000;
    static constexpr int kRateSlots = 8;
    // What one process call may read at most.
    static constexpr int64_t kMaxBytesPerProcess = 4 * 1024 * 1024;

    // Raises i4_err "dli or URL not defined" without both.
    HttpSource(IDownloadHandle* download, const char* url);
    ~HttpSource() override;
    HttpSource(const HttpSource&) = delete;
    HttpSource& operator=(const HttpSource&) = delete;

    double getRate() override;
    int32_t getStatus() override { return status_; }
    int32_t getRange(uint32_t& start, uint32_t& end) override;
    bool isIdle() override { return state_ == kIdle; }
    bool resume() override;
    void reset() override;
    void pause() override;
    int32_t process(int32_t elapsedMs) override;
    const char* getUrl() override { return url_.c_str(); }
    const char* getAddress() override { return address_.c_str(); }

    int32_t state() const { return state_; }
    uint32_t redirects() const { return redirects_; }
    uint32_t retries() const { return retries_; }
    int32_t retryDelay() const { return retryDelay_; }
    const std::string& path() const { return path_; }
    const std::string& host() const { return host_; }
    i4_socket* socket() const { return socket_; }
    // Random numbers below n for the retry delay (tests fix them).
    using Random = std::function<int(int)>;
    static void setRandom(Random random);

private:
    void closeSocket();
    void releaseRange();
    // One step of the current state; true when it made progress.
    bool step(int32_t elapsedMs);
    bool stepConnect();
    bool stepConnecting();
    bool stepRequest();
    bool stepResponse();
    bool stepBody();
    bool handleHead(const http_range::Head& head, size_t headLength);
    bool handleRedirect(const http_range::Head& head, size_t bodyRead);
    void handle503();
    // Body bytes at the position; false (state 0) past the range's end.
    void takeBody(const uint8_t* data, size_t n);
    void rangeDone();
    void withdrawParts();
    void announceParts();
    void keepRate(int32_t elapsedMs);
    // Reads what the budget allows: the count, 0 when nothing came, -1 when
    // the connection is lost.
    int64_t readSome();
    // readSome on the connection; -1 (and state 1) when there is none or it
    // was lost.
    int64_t receive();
    void fail() { state_ = kFailed; }

    std::string url_;
    std::string path_;
    std::string host_;
    std::string address_;
    uint16_t port_ = 80;
    std::shared_ptr<HttpSocketConnectThread::Result> connect_;
    i4_socket* socket_ = nullptr;

    uint8_t buffer_[kBufferSize + 1] = {};
    std::string head_;  // the response head gathered so far

    uint32_t start_ = 0;
    uint32_t end_ = 0;
    uint32_t position_ = 0;
    // Bytes of a redirect's body still to pass over on this connection.
    int64_t skip_ = 0;

    int32_t state_ = kIdle;
    int32_t status_ = kStatusReset;
    bool connectionClose_ = false;
    bool sizeAnnounced_ = false;
    uint32_t redirects_ = 0;
    uint32_t retries_ = 0;
    int32_t retryTimer_ = 0;
    int32_t retryDelay_ = 0;
    bool noRange_ = false;

    double rate_[kRateSlots] = {};
    int rateIndex_ = 0;
    int64_t rateBytes_ = 0;
    int64_t rateMs_ = 0;
};
