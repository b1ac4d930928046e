/*
 * Runs HTTP/1.1 requests over one socket and one receive buffer that the head and body readers
 * share. A request goes through connect, which splits the URL and empties the buffer, then
 * sendAll, readHead and, if a body is wanted, one of the two body readers. GETs loop in get and
 * reconnect for each redirect, while post and putFile go through exchange, which follows none. The
 * pending input is the unread_ bytes from offset_: what arrived behind a head stays there for the
 * body reader, and the next connect discards it.
 */
#include "i4min/net/i4_http_connection.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "i4min/file/i4_file.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_http_response.h"
#include "i4min/net/i4_http_url.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_socket.h"
#include "i4min/string/i4_text.h"

namespace {

// The receive buffer; a response head must fit in its first I4_HTTP_MAX_HEAD
// bytes.
constexpr int64_t kBufferSize = 64 * 1024;
// Redirects followed in a row before the status is returned.
constexpr int32_t kMaxRedirects = 4;

// A stream that passes writes on to another until limit bytes have been
// written; a write past the limit writes nothing and fails.
class CappedOutput : public i4_file {
public:
    CappedOutput(i4_file& out, int64_t limit) : out_(out), limit_(limit) {}
    int64_t read(void*, int64_t) override { return -1; }
    int64_t write(const void* buffer, int64_t n) override
    {
        // Compared by subtraction, so no sum can overflow. A write is refused whole: with a limit
        // of 10 and 8 bytes written, 3 more write nothing and return -1, which the body readers
        // turn into I4_HTTP_NO_OUTPUT.
        if (n > limit_ - written_)
            return -1;
        const int64_t wrote = out_.write(buffer, n);
        if (wrote > 0)
            written_ += wrote;
        return wrote;
    }
    int64_t seek(int64_t position) override { return out_.seek(position); }
    int64_t size() override { return out_.size(); }
    int64_t tell() override { return out_.tell(); }

private:
    i4_file& out_;
    int64_t limit_;
    int64_t written_ = 0;
};

}  // namespace

i4_HttpConnection::i4_HttpConnection()
    : buffer_(static_cast<size_t>(kBufferSize))
{
}

i4_HttpConnection::~i4_HttpConnection()
{
    disconnect();
}

void i4_HttpConnection::disconnect()
{
    delete sock_;
    sock_ = nullptr;
}

int32_t i4_HttpConnection::connect(const char* url)
{
    // The state of the previous connection is dropped first; leftover bytes in the buffer would
    // otherwise be parsed as the start of the new answer.
    disconnect();
    status_ = 0;
    port_ = 80;
    unread_ = 0;
    offset_ = 0;
    if (!i4_http_split_url(url, host_, port_, path_))
        return status_ = I4_HTTP_BAD_URL;
    url_ = url;

    std::unique_ptr<i4_protocol> protocol(i4_new_tcpip_protocol(nullptr));
    std::unique_ptr<i4_address> address(protocol->resolve(host_.c_str()));
    if (!address)
        return status_ = I4_HTTP_NO_HOST;
    address->setPort(static_cast<uint16_t>(port_));

    // Started without blocking, so that the wait for it has a limit.
    std::unique_ptr<i4_socket> sock(protocol->connect(address.get(), I4_SOCK_STREAM, false, 0, 0));
    if (!sock)
        return status_ = I4_HTTP_NOT_CONNECTED;
    const uint32_t events = sock->wait(I4_SOCK_WRITABLE | I4_SOCK_ERROR, timeoutMs_);
    std::unique_ptr<i4_address> peer;
    // A socket can also turn writable when a non-blocking connect has failed, so a peer address is
    // required as proof. After a time-out peer stays null as well.
    if ((events & I4_SOCK_WRITABLE) && !(events & I4_SOCK_ERROR))
        peer.reset(sock->peerAddress());
    if (!peer)
        return status_ = I4_HTTP_NOT_CONNECTED;
    sock_ = sock.release();
    return I4_HTTP_OK;
}

int32_t i4_HttpConnection::getToFile(const char* url, i4_file* out)
{
    return get(url, out, I4_HTTP_WRITE_REQUEST);
}

int32_t i4_HttpConnection::getToFile(const char* url, const char* fileName)
{
    std::unique_ptr<i4_file> out(fileName ? i4_open(fileName, I4_WRITE | I4_TRUNCATE) : nullptr);
    if (!out)
        return 1;
    return get(url, out.get(), I4_HTTP_WRITE_REQUEST);
}

int32_t i4_HttpConnection::getToString(const char* url, i4_str& out, int64_t maxBytes)
{
    i4SelfCleaningRamFile body(0, 1024);
    CappedOutput capped(body, maxBytes);
    const int32_t result = get(url, &capped, I4_HTTP_NO_OUTPUT);
    if (result == I4_HTTP_OK && body.size() > 0)
        out.appendBytes(body.memoryAt(0), body.size());
    return result;
}

int32_t i4_HttpConnection::get(const char* url, i4_file* out, int32_t writeFailCode)
{
    if (!out)
        return status_ = I4_HTTP_NO_OUTPUT;
    // Reset here and not in connect, since connect runs again for every hop and would defeat the
    // limit.
    redirects_ = 0;
    i4_str target = url;
    for (;;) {
        int32_t result = connect(target.c_str());
        if (result != I4_HTTP_OK)
            return result;
        result = getOnce(out, writeFailCode);
        if (result != I4_HTTP_REDIRECT) {
            // On success status_ keeps what readHead stored, so lastStatus() can give 200 while
            // the result is 0.
            if (result != I4_HTTP_OK)
                status_ = result;
            return result;
        }
        // takeRedirect has put the new absolute URL in url_. It is copied because connect assigns
        // url_ from its argument, which must not point into url_ itself.
        target = url_;
    }
}

int32_t i4_HttpConnection::getOnce(i4_file* out, int32_t writeFailCode)
{
    i4_str request = "GET ";
    request.append(path_);
    request.append(" HTTP/1.1\r\nHost: ");
    request.append(host_);
    request.append("\r\n");
    if (!agent_.isEmpty()) {
        request.append("User-Agent: ");
        request.append(agent_);
        request.append("\r\n");
    }
    request.append("\r\n");
    if (!sendAll(request.c_str(), request.length()))
        return writeFailCode;

    i4_http_head head;
    const int32_t result = readHead(head);
    if (result != I4_HTTP_OK)
        return result;
    if (head.status >= 300)
        return head.status;  // an error, or a redirect that is not followed
    // A 204 has no body. Without this test, an answer that gives no length would be read until the
    // server closes or the time-out passes.
    if (head.status == 204)
        return I4_HTTP_OK;
    return head.chunked ? readChunkedBody(out) : readPlainBody(out, head.contentLength);
}

int32_t i4_HttpConnection::readHead(i4_http_head& head, bool follow)
{
    for (;;) {
        const int64_t length = i4_http_parse_head(buffer_.data() + offset_, unread_, head);
        if (length < 0)
            return I4_HTTP_READ_FAILED;
        if (length == 0) {
            // Moving the unread bytes to the front lets the next read append at unread_. The read
            // is capped at the head limit: with 10000 of 10240 bytes held, at most 240 more are
            // taken, and a full 10240 without a complete head is refused.
            compact();
            if (unread_ >= I4_HTTP_MAX_HEAD)
                return I4_HTTP_READ_FAILED;
            const int64_t got = receive(buffer_.data() + unread_, I4_HTTP_MAX_HEAD - unread_);
            if (got <= 0)
                return I4_HTTP_READ_FAILED;
            unread_ += got;
            continue;
        }
        if (length > I4_HTTP_MAX_HEAD)
            return I4_HTTP_READ_FAILED;
        offset_ += length;
        unread_ -= length;
        status_ = head.status;
        if (head.status >= 200)
            break;
        // An interim answer (1xx): the real head follows.
    }
    if (follow && head.status >= 300 && head.status <= 399 && !head.location.isEmpty() &&
        takeRedirect(head.location))
        return I4_HTTP_REDIRECT;
    return I4_HTTP_OK;
}

bool i4_HttpConnection::takeRedirect(const i4_str& target)
{
    if (redirects_ >= kMaxRedirects)
        return false;
    const char* t = target.c_str();
    if (i4_strnicmp(t, "http://", 7) == 0) {
        url_ = target;
    } else if (t[0] == '/' && t[1] != '/') {
        // A path is completed with the current host, and with the port unless it is 80: on host h
        // and port 8080, the target /a becomes h:8080/a behind the scheme. A target starting with
        // two slashes names a host of its own, so the condition above keeps it out of this branch.
        i4_str url = "http://";
        url.append(host_);
        if (port_ != 80) {
            i4_str number;
            url.append(":");
            url.append(i4_str::fromInt(port_, number));
        }
        url.append(target);
        url_ = url;
    } else {
        return false;
    }
    redirects_++;
    return true;
}

int32_t i4_HttpConnection::readPlainBody(i4_file* out, int64_t length)
{
    int64_t left = length;  // negative: until the server closes
    if (unread_ > 0) {
        // Takes no more than the length allows from the bytes that came with the head: with 500
        // unread and a length of 300, 300 are written and left drops to 0. A negative length takes
        // them all and stays negative, so the loop below then runs until the close or a failure.
        const int64_t piece = left >= 0 && left < unread_ ? left : unread_;
        if (piece > 0 && out->write(buffer_.data() + offset_, piece) != piece)
            return I4_HTTP_NO_OUTPUT;
        offset_ += piece;
        unread_ -= piece;
        if (left >= 0)
            left -= piece;
    }
    while (left != 0) {
        const int64_t want = left > 0 && left < kBufferSize ? left : kBufferSize;
        const int64_t got = receive(buffer_.data(), want);
        // -1 is an orderly close. It completes a body without a length but cuts short one that
        // still has bytes to come.
        if (got == -1)
            return left > 0 ? I4_HTTP_READ_FAILED : I4_HTTP_OK;
        if (got < 0)
            return I4_HTTP_READ_FAILED;
        if (out->write(buffer_.data(), got) != got)
            return I4_HTTP_NO_OUTPUT;
        if (left > 0)
            left -= got;
    }
    return I4_HTTP_OK;
}

int32_t i4_HttpConnection::readChunkedBody(i4_file* out)
{
    // Declared outside the loop because it carries the decoding state from one piece of input to
    // the next; a chunk may be spread over several reads.
    i4_http_chunked chunks;
    for (;;) {
        int64_t used = 0;
        const auto step = chunks.next(buffer_.data() + offset_, unread_, used);
        switch (step) {
        case i4_http_chunked::DATA:
            if (out->write(buffer_.data() + offset_, used) != used)
                return I4_HTTP_NO_OUTPUT;
            [[fallthrough]];
        case i4_http_chunked::FRAMING:
            offset_ += used;
            unread_ -= used;
            break;
        case i4_http_chunked::DONE:
            offset_ += used;
            unread_ -= used;
            return I4_HTTP_OK;
        case i4_http_chunked::BAD:
            return I4_HTTP_READ_FAILED;
        case i4_http_chunked::NEED_MORE: {
            // The read below goes to the buffer's start plus unread_, which is right only with
            // offset_ at 0, so compact must come first.
            compact();
            const int64_t got = receive(buffer_.data() + unread_, kBufferSize - unread_);
            if (got <= 0)
                return I4_HTTP_READ_FAILED;  // closed or silent before the last chunk
            unread_ += got;
            break;
        }
        }
    }
}

int32_t i4_HttpConnection::post(const char* url, const char* extraHeaders, const char* body, i4_str* out,
                                 int64_t maxBytes)
{
    redirects_ = 0;
    const int32_t result = connect(url);
    if (result != I4_HTTP_OK)
        return result;
    // The body is measured as C text and ends at its first zero byte; a null body is sent with a
    // Content-Length of 0.
    const int64_t bodyLength = body ? static_cast<int64_t>(std::strlen(body)) : 0;
    std::string head = "POST " + std::string(path_.c_str()) + " HTTP/1.1\r\nHost: " + host_.c_str() + "\r\n";
    if (!agent_.isEmpty())
        head += "User-Agent: " + std::string(agent_.c_str()) + "\r\n";
    // The closing line end is added here. Text that already ended in one would produce a blank
    // line, and that ends the head early.
    if (extraHeaders)
        head += std::string(extraHeaders) + "\r\n";
    head += "Content-Length: " + std::to_string(bodyLength) + "\r\n\r\n";

    i4SelfCleaningRamFile received(0, 1024);
    CappedOutput capped(received, maxBytes);
    i4_http_head answerHead;
    // A bound of 400 makes a 3xx count as success, so its body is taken too; putFile passes 300
    // instead.
    const int32_t answer = exchange(head, body, bodyLength, &capped, 400, answerHead);
    if (answer == I4_HTTP_OK && out && received.size() > 0)
        out->appendBytes(received.memoryAt(0), received.size());
    return answer;
}

i4_str i4_HttpConnection::putFile(const char* url, const void* data, int64_t length, const char* fileName)
{
    redirects_ = 0;
    if (connect(url) != I4_HTTP_OK)
        return "Couldn't open connection to server";
    if (!data || length < 0)
        length = 0;
    // The name goes into a quoted header value: nothing in it may end the
    // quotes or the line.
    std::string name = fileName ? fileName : "";
    for (char& c : name) {
        if (c == '"' || c == '\r' || c == '\n' || c == '\0')
            c = '_';
    }
    const std::string boundary = kUploadBoundary;
    const std::string partHead = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"myfile\"; filename=\"" + name +
                                 "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    // The leading line break belongs to the delimiter and not to the file, so the uploaded bytes
    // keep their exact length.
    const std::string closing = "\r\n--" + boundary + "--";
    const int64_t total = static_cast<int64_t>(partHead.size()) + length + static_cast<int64_t>(closing.size());
    const std::string head = "POST " + std::string(path_.c_str()) + " HTTP/1.1\r\nHost: " + host_.c_str() +
                             "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                             "\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n" + partHead;

    std::string bodyBytes(static_cast<const char*>(data), static_cast<size_t>(length));
    bodyBytes += closing;
    i4SelfCleaningRamFile received(0, 1024);
    CappedOutput capped(received, kMaxStringBody);
    i4_http_head answerHead;
    const int32_t answer =
        exchange(head, bodyBytes.data(), static_cast<int64_t>(bodyBytes.size()), &capped, 300, answerHead);
    if (answer == I4_HTTP_OK && answerHead.status == 200) {
        i4_str reply;
        if (received.size() > 0)
            reply.appendBytes(received.memoryAt(0), received.size());
        return reply;
    }
    if (answerHead.status >= 300 && answerHead.status <= 399)
        return "Server tried to redirect on putFile. Not supported";
    // answer is an error code or a status of 300 and above, unless it is 0; then the status was
    // below 300 but not 200 and is shown itself. A 204, for example, gives "Got return status 204;
    // quitting".
    const int32_t shown = answer != I4_HTTP_OK ? answer : answerHead.status;
    return i4_str(("Got return status " + std::to_string(shown) + "; quitting").c_str());
}

int32_t i4_HttpConnection::exchange(const std::string& head, const void* data, int64_t n, i4_file* out,
                                     int32_t bodyBelow, i4_http_head& answer)
{
    std::string request = head;
    if (data && n > 0)
        request.append(static_cast<const char*>(data), static_cast<size_t>(n));
    if (!sendAll(request.data(), static_cast<int64_t>(request.size())))
        return status_ = I4_HTTP_WRITE_FAILED;
    int32_t result = readHead(answer, false);
    if (result != I4_HTTP_OK)
        return status_ = result;
    if (answer.status >= bodyBelow)
        return answer.status;
    if (answer.status == 204 || answer.status == 304)
        return I4_HTTP_OK;  // never a body
    result = answer.chunked ? readChunkedBody(out) : readPlainBody(out, answer.contentLength);
    if (result != I4_HTTP_OK)
        status_ = result;
    return result;
}

bool i4_HttpConnection::sendAll(const char* data, int64_t n)
{
    if (!sock_)
        return false;
    while (n > 0) {
        const int64_t sent = sock_->write(data, n);
        if (sent < 0)
            return false;
        // 0 means that the socket takes nothing at the moment. The wait starts afresh each time,
        // so the time-out limits a stall and not the whole request: a slow but steady transfer may
        // last longer than timeoutMs_.
        if (sent == 0) {
            const uint32_t events = sock_->wait(I4_SOCK_WRITABLE | I4_SOCK_ERROR, timeoutMs_);
            if (!(events & I4_SOCK_WRITABLE) || (events & I4_SOCK_ERROR))
                return false;
            continue;
        }
        data += sent;
        n -= sent;
    }
    return true;
}

int64_t i4_HttpConnection::receive(char* buffer, int64_t n)
{
    if (!sock_)
        return I4_HTTP_READ_FAILED;
    for (;;) {
        const int64_t got = sock_->read(buffer, n);
        if (got > 0)
            return got;
        if (got < 0)
            return sock_->peerClosed() ? -1 : I4_HTTP_READ_FAILED;  // a reset is no end of body
        const uint32_t events = sock_->wait(I4_SOCK_READABLE | I4_SOCK_ERROR, timeoutMs_);
        if (events == 0 || (events & I4_SOCK_ERROR))
            return I4_HTTP_READ_FAILED;  // silent for the whole time-out, or broken
    }
}

void i4_HttpConnection::compact()
{
    // The ranges may overlap; std::copy allows that here because the destination starts before the
    // source. With nothing unread, resetting offset_ is enough.
    if (offset_ > 0 && unread_ > 0)
        std::copy(buffer_.begin() + offset_, buffer_.begin() + offset_ + unread_, buffer_.begin());
    offset_ = 0;
}

i4_str i4_HttpConnection::errorText(int32_t code)
{
    // A code without a case of its own, such as I4_HTTP_NO_OUTPUT or I4_HTTP_WRITE_REQUEST, gets
    // the general text.
    switch (code) {
    case I4_HTTP_NOT_FOUND:
        return "The remote file was not found on the server.";
    case I4_HTTP_MOVED:
        return "The remote file has been permanently moved do a new location.";
    case I4_HTTP_NOT_CONNECTED:
        return "The socket was not initialized before attempting an operation.";
    case I4_HTTP_READ_FAILED:
        return "Unable to read from socket.";
    case I4_HTTP_BAD_URL:
        return "The URI provided is invalid.";
    case I4_HTTP_NO_HOST:
        return "Unable to resolve host.";
    case I4_HTTP_WRITE_FAILED:
        return "Unable to write to socket.";
    default:
        return "Unable to complete HTTP operation";
    }
}
