/*
 * Waits on many sockets with poll and lets wake end that wait early. add and remove keep entries_,
 * the array handed to poll, in step with index_, which maps a descriptor to its position there.
 * wait fills in the returned bits, and returned translates them for one descriptor until the next
 * wait clears them. wake only adds to an eventfd counter, which wait watches as a temporary last
 * entry and empties once it has fired.
 */
#include "i4min/net/linux_socket_set.h"

#include <cerrno>
#include <cstddef>
#include <climits>

#include <sys/eventfd.h>
#include <unistd.h>

short i4_events_to_poll(uint32_t events)
{
    short p = 0;
    if (events & I4_SOCK_READABLE) p |= POLLIN;
    if (events & I4_SOCK_WRITABLE) p |= POLLOUT;
    // poll reports POLLERR whether requested or not, so the error bit can come back for an entry
    // that never asked for it.
    if (events & I4_SOCK_ERROR) p |= POLLERR;
    return p;
}

uint32_t i4_poll_to_events(short revents)
{
    uint32_t e = 0;
    if (revents & POLLIN) e |= I4_SOCK_READABLE;
    if (revents & POLLOUT) e |= I4_SOCK_WRITABLE;
    if (revents & POLLERR) e |= I4_SOCK_ERROR;
    return e;
}

linux_socket_set::linux_socket_set() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

linux_socket_set::~linux_socket_set()
{
    if (wakeFd_ >= 0)
        ::close(wakeFd_);
}

void linux_socket_set::wake()
{
    if (wakeFd_ < 0)
        return;
    const uint64_t one = 1;
    // A full counter already wakes the next wait.
    if (::write(wakeFd_, &one, sizeof one) < 0)
        return;
}

int linux_socket_set::wait(int64_t timeoutMs)
{
    for (pollfd& p : entries_)
        p.revents = 0;
    if (entries_.empty())
        return 0;
    // Clamped because a plain cast of, say, 3000000000 would turn negative, which poll takes as no
    // time limit.
    const int timeout = timeoutMs < 0 ? -1 : timeoutMs > INT_MAX ? INT_MAX : static_cast<int>(timeoutMs);
    if (wakeFd_ < 0)
        return ::poll(entries_.data(), entries_.size(), timeout);
    // The wake-up descriptor rides at the end for this call only.
    entries_.push_back(pollfd{wakeFd_, POLLIN, 0});
    int ready = ::poll(entries_.data(), entries_.size(), timeout);
    const bool woken = (entries_.back().revents & POLLIN) != 0;
    entries_.pop_back();
    if (woken) {
        // Reading resets the counter to 0; left alone, it would end every later wait at once.
        uint64_t count = 0;
        if (::read(wakeFd_, &count, sizeof count) < 0)
            count = 0;
        // poll counted the wake-up entry too, so a wait ended by wake alone returns 0, like a
        // timeout.
        if (ready > 0)
            ready--;
    }
    return ready;
}

int linux_socket_set::indexOf(int fd) const
{
    if (fd < 0 || static_cast<size_t>(fd) >= index_.size())
        return -1;
    return index_[fd];
}

void linux_socket_set::add(int fd, uint32_t events)
{
    if (fd < 0)
        return;
    const int at = indexOf(fd);
    if (at >= 0) {
        entries_[at].events = i4_events_to_poll(events);
        return;
    }
    if (static_cast<size_t>(fd) >= index_.size())
        index_.resize(static_cast<size_t>(fd) + 1, -1);
    index_[fd] = static_cast<int32_t>(entries_.size());
    entries_.push_back(pollfd{fd, i4_events_to_poll(events), 0});
}

void linux_socket_set::remove(int fd)
{
    const int at = indexOf(fd);
    if (at < 0)
        return;
    entries_.erase(entries_.begin() + at);
    index_[fd] = -1;
    // Entries behind the gap moved down by one: removing position 1 of 4 puts 2 and 3 at 1 and 2.
    for (size_t i = static_cast<size_t>(at); i < entries_.size(); i++)
        index_[entries_[i].fd] = static_cast<int32_t>(i);
}

uint32_t linux_socket_set::returned(int fd) const
{
    const int at = indexOf(fd);
    return at < 0 ? 0 : i4_poll_to_events(entries_[at].revents);
}
