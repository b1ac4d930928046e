// The HTTP source against a scripted server on a loopback port: the exact
// request bytes, what it does with each kind of answer (ranges, whole files,
// redirects, 503, broken heads and bodies, lost connections) and that it
// never writes a byte outside the range it asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ScriptedHttpServer.h"
#include "WaitFor.h"
#include "i4min/error/i4_error.h"
#include "transfer/handlers/HttpRangeResponse.h"
#include "transfer/handlers/HttpSocketConnectThread.h"
#include "transfer/handlers/HttpSource.h"

namespace {

// Twenty of these make one part of 9'728'000 bytes. It is the default range length of
// MemoryDownload, but ranges start at the first missing byte, so they need not lie on multiples of
// it.
constexpr uint32_t kCrumb = 486'400;

// The same size and seed always give the same bytes, so a test can compare a download with its
// source directly. The generator wraps modulo 2^32, and each byte comes from bits 16 to 23 because
// the lowest bits of such a generator repeat after very few steps.
std::string makeFile(size_t size, uint32_t seed = 7) {
    std::string data(size, '\0');
    uint32_t x = seed;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>(x >> 16);
    }
    return data;
}

// A download in memory: ranges of `chunk` bytes from the first byte not yet
// written; every write is checked against the size.
class MemoryDownload : public IDownloadHandle {
public:
    // A size of 0 means "not known yet": setFileSize() ignores it, and the source has to supply
    // the size later.
    explicit MemoryDownload(uint64_t size = 0, uint32_t chunk = kCrumb) : chunk_(chunk) { setFileSize(size); }

    uint64_t getFileSize() override { return size_; }
    // Rounds up: 9'728'000 bytes are one part, 9'728'001 are two, and an unknown size of 0 gives
    // none.
    uint32_t getPartCount() override { return static_cast<uint32_t>((size_ + 9'727'999) / 9'728'000); }
    // Nothing is reserved here. Until writeData() marks bytes as present, a second call returns
    // the same range, so a range that was given up is handed out again without further
    // bookkeeping. With an unknown size there is no range and the result is false.
    bool nextRange(uint32_t& start, uint32_t& end) override {
        uint64_t s = 0;
        while (s < size_ && have_[s]) ++s;
        if (s >= size_) return false;
        start = static_cast<uint32_t>(s);
        end = static_cast<uint32_t>(std::min<uint64_t>(s + chunk_, size_));
        return true;
    }
    // Only recorded for the tests to look at; nextRange() goes by the bytes present and needs no
    // release.
    void releaseCrumb(uint32_t crumb) override { released.push_back(crumb); }
    // The range is half open, [start, end). A failed ASSERT returns from this function before the
    // copy, so a bad range is reported and the buffer stays untouched. While the size is unknown
    // every write fails the second check, so setFileSize() has to come first.
    void writeData(const void* data, uint32_t start, uint32_t end) override {
        ASSERT_LT(start, end);
        ASSERT_LE(end, size_) << "write beyond the file";
        std::memcpy(&bytes[start], data, end - start);
        for (uint32_t i = start; i < end; ++i) have_[i] = true;
        writes.push_back({start, end});
    }
    // Keeps only the sum and ignores the part map: a source that announces its parts and later
    // withdraws them ends at 0.
    void addAvailability(const uint8_t*, int32_t delta) override { availability += delta; }
    // The first size other than 0 stays. A later call must not get through, since assign() would
    // wipe the bytes and marks already written.
    void setFileSize(uint64_t size) override {
        if (size_ != 0 || size == 0) return;
        size_ = size;
        bytes.assign(size, '\0');
        have_.assign(size, false);
    }

    bool complete() const {
        for (bool b : have_)
            if (!b) return false;
        // With an unknown size the loop has nothing to look at, so without this check an empty
        // download would count as complete.
        return size_ != 0;
    }
    bool written(uint64_t at) const { return at < have_.size() && have_[at]; }

    std::string bytes;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    std::vector<uint32_t> released;
    int availability = 0;

private:
    uint64_t size_ = 0;
    uint32_t chunk_;
    std::vector<bool> have_;
};

// Drives the source until done() holds or it fails; the elapsed time of a
// call is `stepMs`. Returns the last process result.
template <class Done>
int32_t drive(HttpSource& source, Done done, int32_t stepMs = 5,
              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    int32_t result = 0;
    // Each poll runs process() before it looks at done(). A timeout is not reported here: the
    // caller just gets the last result, so tests have to check the outcome themselves. With a
    // done() that is never true, only a failure ends the wait early.
    waitFor([&] {
        result = source.process(stepMs);
        return result == IOtherSourceHandler::kFailed || done();
    }, timeout, std::chrono::milliseconds(1));
    return result;
}

// Both numbers in the Range line are inclusive, one below the exclusive end that nextRange()
// gives. The Host line is expected to hold the bare address without a port.
const char kRequestFormat[] =
    "GET %s HTTP/1.1\r\nHost: %s\r\nConnection: Keep-Alive\r\nRange: bytes=%u-%u\r\n\r\n";

std::string expectedRequest(const std::string& path, uint32_t first, uint32_t last) {
    char text[512];
    std::snprintf(text, sizeof text, kRequestFormat, path.c_str(), "127.0.0.1", first, last);
    return text;
}

}  // namespace

TEST(HttpSource, RequestsCarryTheExactBytesAndRangeEndsOneBelowTheExclusiveEnd) {
    const std::string file = makeFile(1'000'000);
    // The handler refers to the file, so the file is declared before the server and outlives it.
    // In the same way the source is declared last and goes before the download it points to.
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) { x.send(ScriptedHttpServer::partial(file, x.request())); });
    MemoryDownload download;  // size unknown: the first answer tells it
    HttpSource source(&download, server.url("/dir/file.bin").c_str());
    EXPECT_NE(drive(source, [&] { return download.complete(); }), IOtherSourceHandler::kFailed);
    ASSERT_TRUE(download.complete());
    EXPECT_TRUE(download.bytes == file);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    // With the size unknown, the source first asks for the single byte 0 and learns the total from
    // the answer. That byte is kept, so the following ranges start at 1: 1 to 486'400, 486'401 to
    // 972'800, and the rest up to 999'999.
    EXPECT_EQ(requests[0].bytes, expectedRequest("/dir/file.bin", 0, 0));
    EXPECT_EQ(requests[1].bytes, expectedRequest("/dir/file.bin", 1, kCrumb));
    EXPECT_EQ(requests[2].bytes, expectedRequest("/dir/file.bin", kCrumb + 1, 2 * kCrumb));
    EXPECT_EQ(requests[3].bytes, expectedRequest("/dir/file.bin", 2 * kCrumb + 1, 999'999));
    for (const auto& r : requests) EXPECT_EQ(r.connection, 1) << "one kept-alive connection";
    EXPECT_EQ(server.connectionsAccepted(), 1);
    EXPECT_EQ(download.availability, 1) << "the source offers every part once";
}

TEST(HttpSource, ARangeOfOneCrumbAsksForItsFirstToItsLastByte) {
    const std::string file = makeFile(2 * kCrumb);
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) { x.send(ScriptedHttpServer::partial(file, x.request())); });
    MemoryDownload download(file.size());
    HttpSource source(&download, server.url("/f").c_str());
    drive(source, [&] { return download.complete(); });
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 1u);
    // The size is known from the start, so there is no one-byte request first: the range [0,
    // 486'400) goes out as 0-486399.
    EXPECT_EQ(requests[0].bytes, expectedRequest("/f", 0, 486'399));
    EXPECT_TRUE(download.bytes == file);
}

TEST(HttpSource, AWholeFileAnswerIsTakenOnlyBelowOnePart) {
    struct Case {
        size_t size;
        bool known;  // the download knows the size beforehand
        bool taken;
    };
    // The limit lies between 9'727'999 and 9'728'000 bytes, the length of one part. At the limit
    // the answer is refused whether or not the download knew the size.
    const Case cases[] = {{1, false, true}, {5000, false, true}, {9'727'999, true, true}, {9'728'000, false, false},
                          {9'728'000, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::string file = makeFile(c.size);
        ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) { x.send(ScriptedHttpServer::whole(file)); });
        MemoryDownload download(c.known ? c.size : 0);
        HttpSource source(&download, server.url("/w").c_str());
        const int32_t result = drive(source, [&] { return download.complete(); });
        if (c.taken) {
            EXPECT_TRUE(download.complete());
            EXPECT_TRUE(download.bytes == file);
            // The single answer filled the whole file, even where it is far longer than the range
            // asked for, so no second request may follow.
            EXPECT_EQ(server.requests().size(), 1u);
        } else {
            EXPECT_EQ(result, IOtherSourceHandler::kFailed);
            // The refusal has to come before the first byte of the body is stored.
            EXPECT_TRUE(download.writes.empty());
            EXPECT_EQ(source.getStatus(), HttpSource::kStatusFailed);
        }
    }
}

TEST(HttpSource, AnswersThatDoNotMatchTheRangeFailTheSourceWithoutStrayWrites) {
    const std::string file = makeFile(3 * kCrumb);
    using R = ScriptedHttpServer::Request;
    struct Case {
        const char* name;
        std::function<std::string(const R&)> answer;
    };
    // The correct answer, which several of the cases below spoil in one place.
    const auto good = [&](const R& r) { return ScriptedHttpServer::partial(file, r); };
    const Case cases[] = {
        {"wrong Content-Length",
         [&](const R& r) {
             // Swaps only the Content-Length line: the text before it is kept, and the search for
             // the line end starts at the header itself, so the rest of the head and the body
             // follow unchanged.
             std::string a = good(r);
             const size_t at = a.find("Content-Length: ");
             return a.substr(0, at) + "Content-Length: 12\r\n" + a.substr(a.find("\r\n", at) + 2);
         }},
        {"wrong total in Content-Range",
         [&](const R& r) {
             // The range and the body are right; only the total is wrong, 99 where the download
             // knows 1'459'200.
             return "HTTP/1.1 206 Partial\r\nContent-Range: bytes " + std::to_string(r.first) + "-" +
                    std::to_string(r.last) + "/99\r\n\r\n" + file.substr(r.first, r.last - r.first + 1);
         }},
        {"another range than asked",
         [&](const R& r) {
             // The answer is consistent in itself, bytes 10 to 486'409 with matching data. Only a
             // comparison with the range that was requested, 0 to 486'399, shows the mismatch.
             R shifted = r;
             shifted.first += 10;
             shifted.last += 10;
             return good(shifted);
         }},
        {"body longer than the range", [&](const R& r) { return good(r) + "trailing bytes"; }},
        {"not HTTP", [](const R&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); }},
        {"not found", [](const R&) { return ScriptedHttpServer::status(404); }},
        {"head over 16 KiB",
         [&](const R&) { return "HTTP/1.1 206 Partial\r\nX-Padding: " + std::string(17000, 'a') + "\r\n\r\n"; }},
        {"chunked body",
         [&](const R& r) {
             // The Content-Range is right, but the body is one chunk of 16 bytes (hex 10) and the
             // closing empty chunk. Chunk sizes stored as file data would show up in the byte
             // comparison below.
             return "HTTP/1.1 206 Partial\r\nTransfer-Encoding: chunked\r\nContent-Range: bytes " +
                    std::to_string(r.first) + "-" + std::to_string(r.last) + "/" + std::to_string(file.size()) +
                    "\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) { x.send(c.answer(x.request())); });
        MemoryDownload download(file.size());
        HttpSource source(&download, server.url("/f").c_str());
        EXPECT_EQ(drive(source, [] { return false; }), IOtherSourceHandler::kFailed);
        // Some cases may write a correct beginning before the error is noticed, for instance when
        // surplus bytes follow a good body. Such writes are accepted as long as they stay inside
        // the first range and match the file at that position.
        for (const auto& w : download.writes) {
            EXPECT_LE(w.second, kCrumb) << "written outside the range asked for";
            EXPECT_EQ(download.bytes.substr(w.first, w.second - w.first), file.substr(w.first, w.second - w.first));
        }
        // A range not wholly written goes back to the download.
        const bool rangeWritten = !download.writes.empty() && download.writes.back().second == kCrumb;
        // Exactly one of the two must hold: either the last write reached the end of the range, or
        // the crumb was released. A range neither finished nor released would be lost to other
        // sources.
        EXPECT_EQ(download.released.empty(), rangeWritten);
        EXPECT_EQ(download.availability, 0) << "a failed source withdraws its parts";
    }
}

TEST(HttpSource, AServerThatClosesTheConnectionGetsANewOneForEveryRange) {
    // The 17 extra bytes add a short last range, so the file takes four requests: three of a full
    // crumb and one of 17 bytes. Each must arrive on its own connection, numbered 1 to 4.
    const std::string file = makeFile(3 * kCrumb + 17);
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) {
        x.send(ScriptedHttpServer::partial(file, x.request(), "Connection: close\r\n"));
        x.close();
    });
    MemoryDownload download(file.size());
    HttpSource source(&download, server.url("/c").c_str());
    drive(source, [&] { return download.complete(); });
    ASSERT_TRUE(download.complete());
    EXPECT_TRUE(download.bytes == file);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].connection, static_cast<int>(i) + 1);
}

TEST(HttpSource, TenAbsoluteRedirectsAreFollowedAndTheEleventhFails) {
    const std::string file = makeFile(1000);
    for (const int hops : {10, 11}) {
        SCOPED_TRACE(hops);
        // Declared before it is filled because the handler needs the server's own address for the
        // Location line. The handler runs only once a request comes in, and by then the pointer is
        // set.
        std::unique_ptr<ScriptedHttpServer> server;
        server = std::make_unique<ScriptedHttpServer>([&](ScriptedHttpServer::Exchange& x) {
            const int at = std::atoi(x.request().path.c_str() + 3);  // "/r/N"
            if (at < hops)
                x.send(ScriptedHttpServer::status(302, "Location: " + server->url("/r/" + std::to_string(at + 1)) +
                                                           "\r\n"));
            else
                x.send(ScriptedHttpServer::partial(file, x.request()));
        });
        MemoryDownload download(file.size());
        HttpSource source(&download, server->url("/r/0").c_str());
        const int32_t result = drive(source, [&] { return download.complete(); });
        if (hops == 10) {
            EXPECT_TRUE(download.complete());
            EXPECT_TRUE(download.bytes == file);
        } else {
            EXPECT_EQ(result, IOtherSourceHandler::kFailed);
            EXPECT_TRUE(download.writes.empty());
        }
        // Both cases end after 11 requests, /r/0 to /r/10. With 10 hops /r/10 delivers the file;
        // with 11 it redirects once more, and /r/11 must never be asked for.
        EXPECT_EQ(server->requests().size(), 11u);
    }
}

TEST(HttpSource, ALoopOfRelativeRedirectsIsStoppedByTheSameLimit) {
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) {
        x.send(ScriptedHttpServer::status(301, "Location: /again\r\n"));
    });
    MemoryDownload download(5000);
    HttpSource source(&download, server.url("/start").c_str());
    EXPECT_EQ(drive(source, [] { return false; }), IOtherSourceHandler::kFailed);
    const auto requests = server.requests();
    // The first request plus ten followed redirects; the eleventh redirect answer ends it.
    ASSERT_EQ(requests.size(), 11u);
    EXPECT_EQ(requests[1].path, "/again");
    // A redirect answer with an empty body keeps the connection.
    EXPECT_EQ(server.connectionsAccepted(), 1);
}

TEST(HttpSource, A503IsRetriedThreeTimesAfterTheRetryDelaysThenFails) {
    // Always drawing the highest value makes the random share of the retry delay predictable.
    HttpSource::setRandom([](int n) { return n - 1; });
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) { x.send(ScriptedHttpServer::status(503)); });
    MemoryDownload download(5000);
    HttpSource source(&download, server.url("/busy").c_str());
    for (uint32_t retry = 0; retry < HttpSource::kMaxRetries; ++retry) {
        SCOPED_TRACE(retry);
        const size_t asked = retry + 1;
        // Driven with an elapsed time of 0, so that none of the delay is used up before the exact
        // check below.
        drive(source, [&] { return source.state() == HttpSource::kWaitRetry; }, 0);
        ASSERT_EQ(source.state(), HttpSource::kWaitRetry);
        ASSERT_EQ(server.requests().size(), asked);
        // The delays are 118'999, 123'999 and 128'999 ms: each retry waits 5 seconds longer than
        // the one before.
        const int32_t delay = 60'000 + 58'999 + 5'000 * static_cast<int32_t>(retry);
        EXPECT_EQ(source.retryDelay(), delay);
        EXPECT_EQ(source.getStatus(), HttpSource::kStatusRequested);
        // One millisecond short of the delay nothing happens ...
        source.process(delay - 1);
        EXPECT_EQ(source.state(), HttpSource::kWaitRetry);
        // ... at the delay the source connects again.
        source.process(1);
        EXPECT_NE(source.state(), HttpSource::kWaitRetry);
    }
    EXPECT_EQ(drive(source, [] { return false; }, 0), IOtherSourceHandler::kFailed);
    // The first request and three retries; the fourth 503 is final.
    EXPECT_EQ(server.requests().size(), 4u);
    // The hook is set on the class, not on one source, so it would carry on into later tests if it
    // stayed.
    HttpSource::setRandom(nullptr);
}

TEST(HttpSource, AHeadInManySmallPiecesIsGatheredUpToItsBlankLine) {
    const std::string file = makeFile(kCrumb + 5);
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) {
        const std::string answer = ScriptedHttpServer::partial(file, x.request(), "X-Filler: " + std::string(3000, 'f') + "\r\n");
        // The position just after the blank line. The filler makes the head over 3000 bytes long,
        // so it arrives in more than a thousand sends, yet it stays below the 16 KiB at which a
        // head is refused.
        const size_t head = answer.find("\r\n\r\n") + 4;
        x.send(answer.substr(0, head), 3);  // the head three bytes a send
        x.send(answer.substr(head));
    });
    MemoryDownload download(file.size());
    HttpSource source(&download, server.url("/slow").c_str());
    drive(source, [&] { return download.complete(); });
    EXPECT_TRUE(download.complete());
    EXPECT_TRUE(download.bytes == file);
}

TEST(HttpSource, AConnectionLostMidBodyIsReopenedAndTheRangeCompleted) {
    const std::string file = makeFile(2 * kCrumb);
    int answered = 0;
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) {
        const std::string answer = ScriptedHttpServer::partial(file, x.request());
        if (answered++ == 0) {
            // Half the first answer, then the connection goes.
            x.send(answer.substr(0, answer.size() / 2));
            x.close();
            return;
        }
        x.send(answer);
    });
    MemoryDownload download(file.size());
    HttpSource source(&download, server.url("/cut").c_str());
    drive(source, [&] { return download.complete(); });
    ASSERT_TRUE(download.complete());
    EXPECT_TRUE(download.bytes == file);
    const auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1].connection, 2);
    // The second request asks for the rest of the range only.
    EXPECT_GT(requests[1].first, 0u);
    // The end is still that of the first range. A fresh range from nextRange() would be a full
    // crumb long from the first missing byte and end later, so this shows that the source kept its
    // range across the reconnect.
    EXPECT_EQ(requests[1].last, kCrumb - 1);
}

TEST(HttpSource, PauseResumeAndResetMoveBetweenTheirStates) {
    const std::string file = makeFile(kCrumb * 2);
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) { x.send(ScriptedHttpServer::partial(file, x.request())); });
    MemoryDownload download(file.size());
    HttpSource source(&download, server.url("/p").c_str());
    EXPECT_EQ(source.state(), HttpSource::kConnect);
    source.pause();
    EXPECT_EQ(source.state(), HttpSource::kPaused);
    EXPECT_EQ(source.getStatus(), HttpSource::kStatusPaused);
    // A paused source is kept, not failed, and process() does no work for it: the server must not
    // have seen a request.
    EXPECT_EQ(source.process(10), IOtherSourceHandler::kKeep);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(source.resume());
    // Only a paused source can be resumed; the first call already ended the pause.
    EXPECT_FALSE(source.resume());
    drive(source, [&] { return download.complete(); });
    EXPECT_TRUE(download.bytes == file);
    source.reset();
    EXPECT_TRUE(source.isIdle());
    EXPECT_EQ(source.getStatus(), HttpSource::kStatusReset);
}

TEST(HttpSource, ConnectThreadConnects) {
    ScriptedHttpServer server([&](ScriptedHttpServer::Exchange& x) { x.send(ScriptedHttpServer::status(404)); });
    HttpSocketConnectThread::Result result;
    HttpSocketConnectThread::connectInto(server.url("/a/b"), result);
    EXPECT_NE(result.socket, nullptr);
    EXPECT_EQ(result.path, "/a/b");
    EXPECT_EQ(result.host, "127.0.0.1");
    auto* thread = new HttpSocketConnectThread(server.url("/x").c_str());
    auto shared = thread->launch();
    // The connecting thread fills the shared result, so the flag is read under its mutex. The
    // socket is looked at only after the flag has been seen set.
    EXPECT_TRUE(waitFor([&] { std::lock_guard<std::mutex> hold(shared->mutex); return shared->done != 0; }));
    EXPECT_NE(shared->socket, nullptr);
}

TEST(HttpSource, MadeOnlyForHttpLinksAndNeverWithoutDownloadOrUrl) {
    HttpProtocol protocol;
    MemoryDownload download(10);
    EXPECT_TRUE(protocol.supportsInterface("IProtocolHandler1.5"));
    EXPECT_TRUE(protocol.supportsInterface("IProtocolHandler"));
    EXPECT_FALSE(protocol.supportsInterface("IProtocolHandler1.6"));
    // For a foreign scheme or a missing download the protocol answers with a null pointer, while
    // the constructors below throw on bad arguments.
    EXPECT_EQ(protocol.makeSource(&download, "ftp://host/file"), nullptr);
    EXPECT_EQ(protocol.makeSource(&download, "ql4z://|file|a|1|00|"), nullptr);
    EXPECT_EQ(protocol.makeSource(nullptr, "http://host/file"), nullptr);
    // The caller owns the source it gets. Declared after the download, it is destroyed before it.
    std::unique_ptr<IOtherSourceHandler> made(protocol.makeSource(&download, "http://host/file"));
    EXPECT_NE(made, nullptr);
    EXPECT_THROW(HttpSource(nullptr, "http://x/"), i4_err);
    EXPECT_THROW(HttpSocketConnectThread(""), i4_err);
}

TEST(HttpRangeHead, ReadsWhatTheSourceActsOn) {
    using http_range::Head;
    struct Case {
        std::string text;
        int64_t result;  // > 0: the head's length
        int32_t status;
        int64_t length;
        int64_t total;
        bool close;
    };
    const std::string ok = "HTTP/1.1 206 Partial\r\nContent-Length: 10\r\nContent-Range: bytes 0-9/100\r\n\r\n";
    // The second case mixes bare line feeds, other letter cases and a Close inside a list. Its
    // length of 66 is 16 + 19 + 30 for the three lines and 1 for the blank one; the xx after it is
    // body. The last case has no blank line either, but must be reported as too long instead of
    // asking for more.
    const Case cases[] = {
        {ok + "body", static_cast<int64_t>(ok.size()), 206, 10, 100, false},
        {"HTTP/1.1 200 OK\ncontent-length:  5\nCONNECTION: Keep-Alive, Close\n\nxx", 66, 200, 5, -1, true},
        {"HTTP/1.1 206 Partial\r\nContent-Length: 10\r\n", http_range::kNeedMore, 0, -1, -1, false},
        {"HTTP", http_range::kNeedMore, 0, -1, -1, false},
        {"HTXP/1.1 200", http_range::kMalformed, 0, -1, -1, false},
        {"HTTP/1.1 2x0 OK\r\n\r\n", http_range::kMalformed, 0, -1, -1, false},
        {"HTTP/1.1 200 OK\r\n" + std::string(20000, 'a'), http_range::kTooLong, 0, -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        Head head;
        const int64_t result = http_range::parseHead(c.text.data(), c.text.size(), head);
        EXPECT_EQ(result, c.result);
        // Without a complete head only the result code counts; the other columns of those rows are
        // not compared.
        if (result <= 0) continue;
        EXPECT_EQ(head.status, c.status);
        EXPECT_EQ(head.contentLength, c.length);
        EXPECT_EQ(head.rangeTotal, c.total);
        EXPECT_EQ(head.connectionClose, c.close);
    }
    Head head;
    const std::string twoLengths = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n";
    ASSERT_GT(http_range::parseHead(twoLengths.data(), twoLengths.size(), head), 0);
    // Contradicting lengths do not make the head malformed: parsing succeeds and a flag leaves the
    // decision to the caller. The range below, whose end 3 lies before its start 9, is handled the
    // same way.
    EXPECT_TRUE(head.badLength);
    const std::string badRange = "HTTP/1.1 206 P\r\nContent-Range: bytes 9-3/100\r\n\r\n";
    ASSERT_GT(http_range::parseHead(badRange.data(), badRange.size(), head), 0);
    EXPECT_TRUE(head.badRange);
}
