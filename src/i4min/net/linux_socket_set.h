#pragma once

#include <poll.h>

#include <cstdint>
#include <vector>

#include "i4min/net/i4_socket.h"

// A socket set over poll: one entry (descriptor, requested events, returned
// events) per socket, in the order they were added. Entries are found by
// descriptor in constant time, so stepping every socket of a large set after
// a wait stays linear.
class linux_socket_set : public i4_socket_set {
public:
    linux_socket_set();
    ~linux_socket_set() override;
    linux_socket_set(const linux_socket_set&) = delete;
    linux_socket_set& operator=(const linux_socket_set&) = delete;

    int wait(int64_t timeoutMs) override;
    // Through an event descriptor that each wait watches besides the
    // entries; it never counts as a ready socket.
    void wake() override;

    // Adds an entry for the descriptor with the event bits (1, 2, 4); a
    // descriptor already in the set gets the new events instead.
    void add(int fd, uint32_t events);
    // Removes the descriptor's entry, keeping the others in order.
    void remove(int fd);
    // Event bits returned for the descriptor in the last wait; 0 when it is
    // not in the set or was added after that wait.
    uint32_t returned(int fd) const;

    int count() const { return static_cast<int>(entries_.size()); }
    bool contains(int fd) const { return indexOf(fd) >= 0; }

private:
    int indexOf(int fd) const;

    std::vector<pollfd> entries_;
    std::vector<int32_t> index_;  // by descriptor: entry index, or -1
    int wakeFd_ = -1;             // eventfd; -1 when none could be made
};

// poll bits for event bits, and back (POLLHUP and POLLNVAL are not reported).
short i4_events_to_poll(uint32_t events);
uint32_t i4_poll_to_events(short revents);
