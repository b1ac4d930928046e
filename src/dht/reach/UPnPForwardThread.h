#pragma once
// UPnPForwardThread: asks the router's port mapper, on a thread of its own,
// to forward the DHT's UDP port and the peer door's TCP port to this host
// (the same port outside and inside), pausing before and after so the
// router settles. When it ends it posts UPnPDoneForwardingMQM, which starts
// the firewall test over. Without a mapper it ends at once. Whether a
// mapping succeeds is not looked at: the new test tells.
#include <cstdint>
#include <mutex>

#include "core/task/Thread.h"

class UPnPForwardThread : public Thread
{
public:
    static constexpr int32_t kPauseMs = 5000;

    // Starts the thread; the object belongs to it and is deleted when it
    // ends. False when no thread could be made (nothing is posted then).
    static bool launch(uint16_t udpPort, uint16_t tcpPort, int32_t pauseMs = kPauseMs);

    void run() override;
    void onStop() override;

private:
    UPnPForwardThread(uint16_t udpPort, uint16_t tcpPort, int32_t pauseMs);
    // Sleeps the pause, cut short once the application has stopped.
    void pause() const;

    uint16_t udpPort_;
    uint16_t tcpPort_;
    int32_t pauseMs_;
    // Held by launch while it learns whether the thread started; the thread
    // waits for it, so it cannot end (and delete itself) under launch.
    std::mutex launching_;
};
