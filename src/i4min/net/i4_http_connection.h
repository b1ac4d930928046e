#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "i4min/string/i4_str.h"

class i4_file;
class i4_socket;
struct i4_http_head;

// Result codes of the HTTP client: 0 success, a positive value is the HTTP
// status that ended the operation, negative values are errors.
enum : int32_t {
    I4_HTTP_OK = 0,
    I4_HTTP_NO_OUTPUT = -1,       // no output file, or writing it failed
    I4_HTTP_NOT_FOUND = -2,
    I4_HTTP_MOVED = -3,
    I4_HTTP_WRITE_REQUEST = -4,   // the request could not be sent (GET into a file)
    I4_HTTP_NOT_CONNECTED = -5,
    I4_HTTP_READ_FAILED = -6,
    I4_HTTP_BAD_URL = -7,
    I4_HTTP_NO_HOST = -8,
    I4_HTTP_WRITE_FAILED = -9,
    I4_HTTP_REDIRECT = -10,       // internal: follow the new current URL
};

// A small blocking HTTP/1.1 client: one request at a time on the calling
// thread, a new connection for every request and redirect.
//
// A response head is read up to its blank line (at most 10240 bytes); the
// body ends by "Content-Length", by the chunked encoding or when the server
// closes. Redirects to "http://" URLs and to absolute paths are followed four
// times in a row at most by a GET; a GET's redirect that is not followed
// returns its status and delivers no body. Statuses of 400 and above are
// returned with the body unread. A body is held in memory up to a bound
// (kMaxStringBody unless the caller gives another); one past it is refused
// with -1. Every wait for the server (connect, head, body) ends with -6 (-5
// for the connect) after the time-out without progress, 30 seconds unless
// changed. A read error (a reset, for instance) is an error, never the end
// of a body.
class i4_HttpConnection {
public:
    i4_HttpConnection();
    virtual ~i4_HttpConnection();

    i4_HttpConnection(const i4_HttpConnection&) = delete;
    i4_HttpConnection& operator=(const i4_HttpConnection&) = delete;

    // Opens a connection to the URL's host and port. Returns 0, -7 for an
    // invalid URL, -8 when the host cannot be resolved, -5 when the connect
    // fails or times out.
    int32_t connect(const char* url);
    // Closes the connection, if any.
    void disconnect();

    // GET of the URL into an open file. Returns 0, a status, or an error code
    // (-1 without a file or when writing it fails, -4 when the request cannot
    // be sent).
    int32_t getToFile(const char* url, i4_file* out);
    // The same into the named file, created or emptied first; 1 when it
    // cannot be opened.
    int32_t getToFile(const char* url, const char* fileName);
    // Longest body getToString takes by default.
    static constexpr int64_t kMaxStringBody = 4 * 1024 * 1024;

    // GET of the URL, appending the body to out. Returns 0 or the GET's
    // result (-1 when the request cannot be sent, or when the body runs past
    // maxBytes); out is left as it was unless the GET succeeded.
    int32_t getToString(const char* url, i4_str& out, int64_t maxBytes = kMaxStringBody);

    // POST of the body text to the URL: the request line, "Host", the user
    // agent, the extra header lines when given (their text followed by
    // "\r\n"), "Content-Length" and the body, in one write. Returns 0, a
    // status of 400 or above (its body unread), -9 when the request cannot
    // be sent, -1 when the body runs past maxBytes, or another error code.
    // Any other status counts as success: its body is appended to out when
    // one is given, and lastStatus() tells it; a redirect is not followed.
    int32_t post(const char* url, const char* extraHeaders, const char* body, i4_str* out,
                 int64_t maxBytes = kMaxStringBody);

    // Uploads the bytes as the form field "myfile" of a multipart POST under
    // the file name (quotes and line breaks in it become '_'). Returns the
    // response body on status 200, "Couldn't open connection to server" when
    // no connection can be made, "Server tried to redirect on putFile. Not
    // supported" on a redirect, and "Got return status %d; quitting" with the
    // status or error code otherwise (-1 for a reply longer than
    // kMaxStringBody).
    i4_str putFile(const char* url, const void* data, int64_t length, const char* fileName);
    // The fixed boundary of putFile's multipart body.
    static constexpr const char* kUploadBoundary = "---------------------------10811776131437371277145175719";

    // The text of a result code.
    static i4_str errorText(int32_t code);

    // The user agent sent with every request, "ql4z" at first; an empty one
    // leaves the header out.
    void setUserAgent(const char* agent) { agent_ = agent; }
    // Milliseconds without progress after which a wait gives up.
    void setTimeoutMs(int64_t ms) { timeoutMs_ = ms; }

    // The last status code or error code.
    int32_t lastStatus() const { return status_; }
    // The parts of the current URL.
    const i4_str& url() const { return url_; }
    const i4_str& host() const { return host_; }
    const i4_str& path() const { return path_; }
    int32_t port() const { return port_; }

private:
    // One GET on the current URL with redirects; writeFailCode is returned
    // when the request cannot be sent.
    int32_t get(const char* url, i4_file* out, int32_t writeFailCode);
    int32_t getOnce(i4_file* out, int32_t writeFailCode);
    // Reads the head; -10 when a redirect to follow was found (never when
    // follow is false).
    int32_t readHead(i4_http_head& head, bool follow = true);
    int32_t readPlainBody(i4_file* out, int64_t length);
    int32_t readChunkedBody(i4_file* out);
    // Takes a redirect target; false when it is of a form not followed.
    bool takeRedirect(const i4_str& target);

    // Sends the request (head, then n bytes of data) on the open connection
    // in one write and reads the answer's head into answer. A status below
    // bodyBelow is success: its body goes to out and 0 (or the error that
    // ended the body) is returned; a status from bodyBelow up is returned
    // with the body unread. Redirects are not followed.
    int32_t exchange(const std::string& head, const void* data, int64_t n, i4_file* out, int32_t bodyBelow,
                     i4_http_head& answer);

    bool sendAll(const char* data, int64_t n);
    // Some bytes from the socket into buffer: the count, -1 when the peer has
    // closed, -6 on an error or a time-out.
    int64_t receive(char* buffer, int64_t n);
    // Moves the unread bytes to the front of the receive buffer.
    void compact();

    i4_socket* sock_ = nullptr;
    int32_t port_ = 80;
    int32_t status_ = 0;
    std::vector<char> buffer_;   // receive buffer
    int64_t unread_ = 0;         // unread bytes in it, from offset_
    int64_t offset_ = 0;
    int32_t redirects_ = 0;
    int64_t timeoutMs_ = 30000;
    i4_str url_;
    i4_str host_;
    i4_str path_;
    i4_str agent_ = "ql4z";
};
