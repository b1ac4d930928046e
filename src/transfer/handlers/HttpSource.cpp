/*
 * Fetches a file from one web server as a state machine: process() runs step() until a state has
 * to wait, and the step methods leave state_ at the next state to run. A round goes connect,
 * connecting, request, response, body and back to request, with start_, end_ and position_ holding
 * the range in hand throughout. A lost connection or a redirect goes back to connect or request
 * and keeps that range, so the next request asks for just the missing rest. A failure only sets
 * kFailed; the following process() call returns the range to the download and reports it.
 */
#include "transfer/handlers/HttpSource.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "i4min/error/i4_error.h"
#include "i4min/net/i4_socket.h"
#include "i4min/time/i4_time.h"
#include "net/ByteBudgets.h"

namespace {

constexpr char kRequestFormat[] =
    "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive\r\nRange: bytes=%u-%u\r\n\r\n";
constexpr char kScheme[] = "http://";
// Steps one process call may take (each reads at most one buffer).
constexpr int kMaxSteps = 1024;

HttpSource::Random& randomHook() {
    static HttpSource::Random random;
    return random;
}

int randomBelow(int n) {
    const HttpSource::Random& random = randomHook();
    return random ? random(n) : i4_random(n);
}

bool startsWithScheme(const std::string& text) { return text.compare(0, sizeof kScheme - 1, kScheme) == 0; }

// A path that can stand in a request line: printable, no blanks.
bool isRequestPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.size() > HttpSource::kMaxRequest / 2) return false;
    // A blank would end the path early in the request line, and a line break would start a new
    // header.
    for (unsigned char c : path)
        if (c <= ' ' || c >= 0x7F) return false;
    return true;
}

}  // namespace

// --- HttpProtocol ------------------------------------------------------------------------

IOtherSourceHandler* HttpProtocol::makeSource(IDownloadHandle* download, const char* link) {
    if (link == nullptr || std::strncmp(link, kScheme, std::strlen(kScheme)) != 0) return nullptr;
    try {
        return new HttpSource(download, link);
    } catch (const i4_err&) {
        return nullptr;
    }
}

// --- HttpSource ----------------------------------------------------------------------------

void HttpSource::setRandom(Random random) { randomHook() = std::move(random); }

HttpSource::HttpSource(IDownloadHandle* download, const char* url) : IOtherSourceHandler(download) {
    if (download == nullptr || url == nullptr || *url == '\0') throw i4_err("dli or URL not defined");
    url_ = url;
    reset();
    state_ = kConnect;
}

HttpSource::~HttpSource() { closeSocket(); }

void HttpSource::closeSocket() {
    if (connect_) {
        // A connect still under way: its socket is the thread's to drop.
        std::lock_guard<std::mutex> hold(connect_->mutex);
        connect_->abandoned = true;
    }
    // Dropped after the guard's block: this may be the last reference, and the record must not be
    // destroyed while its own mutex is held. A socket nobody took over goes with the record.
    connect_.reset();
    delete socket_;
    socket_ = nullptr;
    head_.clear();
    skip_ = 0;
}

void HttpSource::releaseRange() {
    // position_ only tells whether the range is unfinished; the crumbs run from start_. end_ is
    // exclusive, so end_ - 1 keeps the next crumb out when the range stops on a crumb's edge. Once
    // the fields are zeroed nothing is released.
    if (end_ != 0 && end_ > position_)
        for (uint32_t crumb = start_ / kCrumbSize; crumb <= (end_ - 1) / kCrumbSize; ++crumb)
            download_->releaseCrumb(crumb);
}

void HttpSource::reset() {
    closeSocket();
    // Must come before the range fields are zeroed, since it reads them.
    releaseRange();
    connectionClose_ = false;
    redirects_ = 0;
    retries_ = 0;
    start_ = end_ = position_ = 0;
    for (double& sample : rate_) sample = 0.0;
    rateIndex_ = 0;
    rateBytes_ = rateMs_ = 0;
    retryTimer_ = retryDelay_ = 0;
    state_ = kIdle;
    status_ = kStatusReset;
}

// Keeps the range, so after resume() a new connection asks for what is missing from position_ on.
void HttpSource::pause() {
    closeSocket();
    state_ = kPaused;
    status_ = kStatusPaused;
}

bool HttpSource::resume() {
    if (state_ != kPaused && state_ != kIdle) return false;
    state_ = kConnect;
    return true;
}

int32_t HttpSource::getRange(uint32_t& start, uint32_t& end) {
    start = position_;
    end = end_;
    return 0;
}

double HttpSource::getRate() {
    double sum = 0.0;
    for (double sample : rate_) sum += sample;
    // Divides by all slots, filled or not, so the rate climbs over the first eight samples: a
    // single sample of 800 shows as 100.
    return sum / kRateSlots;
}

void HttpSource::announceParts() {
    if (sizeAnnounced_) return;
    const uint32_t parts = download_->getPartCount();
    if (parts == 0) return;
    // A web server is taken to hold the whole file, so each part counts one more source.
    // sizeAnnounced_ pairs this +1 with the one -1 in withdrawParts.
    const std::vector<uint8_t> map(parts, 1);
    download_->addAvailability(map.data(), +1);
    sizeAnnounced_ = true;
}

void HttpSource::withdrawParts() {
    if (!sizeAnnounced_) return;
    const uint32_t parts = download_->getPartCount();
    if (parts != 0) {
        const std::vector<uint8_t> map(parts, 1);
        download_->addAvailability(map.data(), -1);
    }
    sizeAnnounced_ = false;
}

void HttpSource::keepRate(int32_t elapsedMs) {
    rateMs_ += elapsedMs;
    // Past this test rateMs_ is above 1000, so the division can't be by zero. It is done in whole
    // numbers, in bytes per millisecond: 1,500,000 bytes in 1,200 ms store 1250.
    if (rateMs_ <= kRateSampleMs) return;
    rate_[rateIndex_ % kRateSlots] = static_cast<double>(rateBytes_ / rateMs_);
    rateIndex_ = (rateIndex_ + 1) % kRateSlots;
    rateBytes_ = rateMs_ = 0;
}

int32_t HttpSource::process(int32_t elapsedMs) {
    if (state_ == kFailed) {
        // fail() leaves the cleanup to this point. Zeroing the range makes a repeated call release
        // nothing, and withdrawParts guards itself with its flag.
        releaseRange();
        start_ = end_ = position_ = 0;
        status_ = kStatusFailed;
        withdrawParts();
        return IOtherSourceHandler::kFailed;
    }
    noRange_ = false;
    int64_t readBefore = rateBytes_;
    for (int i = 0; i < kMaxSteps; ++i) {
        // Only the first step gets the elapsed time, or a retry wait would count it more than
        // once.
        if (!step(i == 0 ? elapsedMs : 0)) break;
        if (state_ == kFailed || noRange_) break;
        // The task thread has other work: a busy source yields now and then.
        if (rateBytes_ - readBefore >= kMaxBytesPerProcess) break;
    }
    if (noRange_) return kKeep;
    keepRate(elapsedMs);
    return kKeep;
}

bool HttpSource::step(int32_t elapsedMs) {
    switch (state_) {
    case kConnect: return stepConnect();
    case kConnecting: return stepConnecting();
    case kRequest: return stepRequest();
    case kResponse: return stepResponse();
    case kBody: return stepBody();
    case kPaused: status_ = kStatusPaused; return false;
    case kWaitRetry:
        retryTimer_ += elapsedMs;
        if (retryTimer_ < retryDelay_) return false;
        state_ = kConnect;
        return true;
    default: return false;
    }
}

bool HttpSource::stepConnect() {
    closeSocket();
    try {
        auto* thread = new HttpSocketConnectThread(url_.c_str());
        connect_ = thread->launch();
        status_ = kStatusConnecting;
        state_ = kConnecting;
    } catch (const i4_err&) {
        fail();
    }
    return true;
}

bool HttpSource::stepConnecting() {
    status_ = kStatusConnecting;
    if (!connect_) {
        state_ = kConnect;
        return true;
    }
    {
        std::lock_guard<std::mutex> hold(connect_->mutex);
        if (connect_->done == 0) return false;
        host_ = connect_->host;
        path_ = connect_->path;
        address_ = connect_->address;
        port_ = connect_->port;
        socket_ = connect_->socket;
        // The socket changes owner under the lock; left in place, it would be deleted by the
        // record's destructor while in use here.
        connect_->socket = nullptr;
    }
    connect_.reset();
    state_ = socket_ != nullptr ? kRequest : kFailed;
    return true;
}

bool HttpSource::stepRequest() {
    if (socket_ == nullptr) {
        state_ = kConnect;
        return true;
    }
    const uint32_t events = socket_->wait(I4_SOCK_WRITABLE | I4_SOCK_ERROR, 0);
    if (events & I4_SOCK_ERROR) {
        fail();
        return true;
    }
    if (!(events & I4_SOCK_WRITABLE)) return false;
    if (end_ == 0 || position_ >= end_) {
        start_ = end_ = position_ = 0;
        if (download_->getFileSize() == 0) {
            // The size is not known yet: the answer for the first byte
            // tells it.
            end_ = 1;
        } else {
            uint32_t start = 0, end = 0;
            if (!download_->nextRange(start, end) || end <= start) {
                // Nothing to fetch now; the state stays kRequest, so the next process() call asks
                // again on the same connection.
                noRange_ = true;
                return false;
            }
            start_ = start;
            end_ = end;
        }
        position_ = start_;
    } else {
        // The rest of a range the connection lost.
        start_ = position_;
    }
    char request[kMaxRequest + 1];
    const int length = std::snprintf(request, sizeof request, kRequestFormat, path_.c_str(), host_.c_str(), start_,
                                     end_ - 1);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof request) {
        fail();
        return true;
    }
    const int64_t written = socket_->write(request, length);
    if (written != length) {
        fail();
        return true;
    }
    head_.clear();
    state_ = kResponse;
    status_ = kStatusRequested;
    return true;
}

int64_t HttpSource::readSome() {
    const int64_t allowed = budgetAllows(downloadBudget, static_cast<int64_t>(kBufferSize));
    if (allowed == 0) return 0;
    const int64_t n = socket_->read(buffer_, allowed);
    if (n < 0) return -1;
    if (n == 0) return 0;
    spendBudget(downloadBudget, n);
    rateBytes_ += n;
    return n;
}

int64_t HttpSource::receive() {
    const int64_t n = socket_ != nullptr ? readSome() : -1;
    if (n < 0) {
        // The connection is gone: a new one goes on where this one ended.
        state_ = kConnect;
        return -1;
    }
    if (n > 0) status_ = kStatusReceiving;
    return n;
}

bool HttpSource::stepResponse() {
    const int64_t n = receive();
    if (n <= 0) return n < 0;
    const uint8_t* data = buffer_;
    size_t count = static_cast<size_t>(n);
    // With 300 bytes to skip and 500 read, 300 are dropped and 200 go on to the head.
    if (skip_ > 0) {
        // The body of a redirect answered on this connection.
        const size_t dropped = skip_ < static_cast<int64_t>(count) ? static_cast<size_t>(skip_) : count;
        skip_ -= static_cast<int64_t>(dropped);
        data += dropped;
        count -= dropped;
        if (count == 0) return true;
    }
    head_.append(reinterpret_cast<const char*>(data), count);
    http_range::Head head;
    const int64_t length = http_range::parseHead(head_.data(), head_.size(), head);
    if (length == http_range::kNeedMore) return true;
    if (length < 0) {
        fail();
        return true;
    }
    return handleHead(head, static_cast<size_t>(length));
}

bool HttpSource::handleHead(const http_range::Head& head, size_t headLength) {
    // Copied before head_ is cleared: the read that completed the head may hold the first body
    // bytes too.
    const std::string rest = head_.substr(headLength);
    head_.clear();
    if (head.status >= 300 && head.status <= 399) return handleRedirect(head, rest.size());
    if (head.status == 503) {
        handle503();
        return true;
    }
    if (head.status != 206 && head.status != 200) {
        fail();
        return true;
    }
    if (head.chunked || head.badLength || head.badRange) {
        fail();
        return true;
    }
    uint64_t size = download_->getFileSize();
    if (head.status == 200) {
        // The whole file, whatever was asked: only for small files.
        if (size == 0 && head.contentLength > 0) size = static_cast<uint64_t>(head.contentLength);
        if (size == 0 || size >= kWholeFileLimit) {
            fail();
            return true;
        }
        if (download_->getFileSize() == 0) download_->setFileSize(size);
        releaseRange();
        start_ = position_ = 0;
        end_ = static_cast<uint32_t>(size);
    } else {
        // An absent Content-Range leaves rangeTotal at -1 and fails here. For start_ 3000 and end_
        // 5000 the answer has to say 3000-4999.
        if (head.rangeTotal < 0 || head.rangeFirst != start_ || head.rangeLast != static_cast<int64_t>(end_) - 1) {
            fail();
            return true;
        }
        if (size == 0) {
            download_->setFileSize(static_cast<uint64_t>(head.rangeTotal));
            // Read back rather than assumed: when the download refuses the size this stays 0, and
            // the comparison below fails the source.
            size = download_->getFileSize();
        }
        if (static_cast<uint64_t>(head.rangeTotal) != size) {
            fail();
            return true;
        }
    }
    // A missing Content-Length is -1 and skips the check; takeBody still holds the body to the
    // range.
    if (head.contentLength > 0) {
        announceParts();
        if (head.contentLength != static_cast<int64_t>(end_ - start_)) {
            fail();
            return true;
        }
    }
    // Cleared by reset() alone, so each later range gets a connection of its own.
    if (head.connectionClose) connectionClose_ = true;
    // Set before takeBody, which may already finish the range or fail and then moves the state on.
    state_ = kBody;
    if (!rest.empty()) takeBody(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    return true;
}

bool HttpSource::handleRedirect(const http_range::Head& head, size_t bodyRead) {
    if (!head.hasLocation || redirects_ >= kMaxRedirects) {
        fail();
        return true;
    }
    const std::string& location = head.location;
    if (startsWithScheme(location)) {
        url_ = location;
        ++redirects_;
        closeSocket();
        state_ = kConnect;
        return true;
    }
    if (!isRequestPath(location)) {
        fail();
        return true;
    }
    ++redirects_;
    path_ = location;
    // Rebuilt so that a reconnect asks for the new path: host h, port 8080 and path /b give
    // h:8080/b after the scheme.
    url_ = kScheme;
    url_ += host_;
    if (port_ != 80) {
        url_ += ':';
        url_ += std::to_string(port_);
    }
    url_ += path_;
    // The connection can serve again only when the end of this answer's body is known and nothing
    // past it has been read.
    const bool reusable = !head.connectionClose && !head.chunked && head.contentLength >= 0 &&
                          static_cast<int64_t>(bodyRead) <= head.contentLength;
    if (!reusable) {
        closeSocket();
        state_ = kConnect;
        return true;
    }
    // A body of 300 bytes with 120 already read leaves 180 for stepResponse to drop before the
    // next head.
    skip_ = head.contentLength - static_cast<int64_t>(bodyRead);
    state_ = kRequest;
    return true;
}

void HttpSource::handle503() {
    if (retries_ >= kMaxRetries) {
        retryTimer_ = retryDelay_ = 0;
        fail();
        return;
    }
    retryTimer_ = 0;
    status_ = kStatusRequested;
    // Each further wait is 5 s longer: the third, with retries_ at 2, lasts 60,000 + 10,000 ms
    // plus a random part below 59,000.
    retryDelay_ = kRetryBaseMs + randomBelow(kRetryRandomMs) + kRetryStepMs * static_cast<int32_t>(retries_);
    ++retries_;
    closeSocket();
    state_ = kWaitRetry;
}

bool HttpSource::stepBody() {
    retries_ = 0;
    retryTimer_ = retryDelay_ = 0;
    redirects_ = 0;
    const int64_t n = receive();
    if (n <= 0) return n < 0;
    takeBody(buffer_, static_cast<size_t>(n));
    return true;
}

void HttpSource::takeBody(const uint8_t* data, size_t n) {
    // With 100 bytes of room and 300 received, 100 are written and the source then fails.
    const size_t room = end_ > position_ ? end_ - position_ : 0;
    const size_t taken = n < room ? n : room;
    if (taken > 0) {
        download_->writeData(data, position_, position_ + static_cast<uint32_t>(taken));
        position_ += static_cast<uint32_t>(taken);
    }
    if (n > taken) {
        // More than the range holds: the server does not answer what we
        // asked.
        fail();
        // Returning here keeps rangeDone from replacing kFailed with a new request.
        return;
    }
    if (position_ >= end_) rangeDone();
}

void HttpSource::rangeDone() {
    if (connectionClose_) {
        closeSocket();
        state_ = kConnect;
    } else {
        state_ = kRequest;
    }
}
