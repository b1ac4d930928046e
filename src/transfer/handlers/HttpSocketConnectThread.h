#pragma once
// HttpSocketConnectThread: the blocking part of an HTTP source's connect, on
// a thread of its own. It splits the URL into host, port (80 unless the URL
// names one) and path, resolves the host and connects a TCP socket, then
// marks itself done. The source polls done() from the task thread and takes
// the results over; the results live in a record shared by both sides, so
// the source may let go of a connect still under way (abandon) and the
// thread then deletes what it made.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/task/Thread.h"

class i4_socket;

class HttpSocketConnectThread : public Thread {
public:
    struct Result {
        std::mutex mutex;
        // Held by launch() while it learns whether the thread started; the
        // thread waits for it before its work, so it can't end (and delete
        // itself) under launch().
        std::mutex launching;
        int32_t done = 0;
        bool abandoned = false;
        std::string host;
        std::string path;
        std::string address;  // "a.b.c.d:port"
        uint16_t port = 80;
        i4_socket* socket = nullptr;
        ~Result();
    };

    // Raises i4_err "couldn't make httpsocketconnecthread: url is empty".
    explicit HttpSocketConnectThread(const char* url);
    ~HttpSocketConnectThread() override;

    // Starts the thread; the object then belongs to the thread, which
    // deletes it when it ends. Use result() from then on.
    std::shared_ptr<Result> launch();

    void run() override;
    void onStop() override;

    // Connects now on the calling thread (the thread's work).
    static void connectInto(const std::string& url, Result& result);

private:
    std::string url_;
    std::shared_ptr<Result> result_;
};
