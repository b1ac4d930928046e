#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/task/Thread.h"
#include "i4min/string/i4_str.h"
#include "i4min/threads/i4_threads.h"

class i4_address;
class i4_socket;

// The IPv4 block list, loaded from "blacklist.txt".
//
// File: one entry per line (lines end at any run of CR and LF); an entry is a
// dotted address a.b.c.d, optionally "/N" with a prefix length of one or two
// digits (above 32 counts as 32; 0, and a suffix that is not all digits, is
// ignored). Blanks anywhere on a line are dropped. A line that does not
// parse, or that is longer than 255 characters, is skipped without a message.
//
// The ranges live in a binary prefix tree keyed by the address bits, first
// octet first. A blocked node covers everything below it and has no
// children. Lookups go through a sorted list of the blocked nodes' address
// intervals, rebuilt from the tree after it changed (a binary search touches
// far fewer cache lines than a walk down to 32 levels of a large tree).
// Every operation holds the list's lock, so a test from any thread waits while
// the list is being loaded.
class PersistedBlacklist {
public:
    static constexpr int kMaxLineLength = 255;

    PersistedBlacklist();
    ~PersistedBlacklist();
    PersistedBlacklist(const PersistedBlacklist&) = delete;
    PersistedBlacklist& operator=(const PersistedBlacklist&) = delete;

    // Replaces the list with the entries of the file, then merges sibling
    // ranges. False, with the list left empty, when the file cannot be
    // opened.
    bool load(const char* path);
    // Replaces the list with the entries of the text (as load does with a
    // file's content).
    void loadText(const char* text, int64_t length);

    // ip in the system convention (first octet in the lowest byte). True when
    // no listed range holds the address.
    bool isAllowed(uint32_t ip);
    // The same test on an address object's IPv4 value (socketPeerAddress, the
    // value every caller uses); a null address is tested as 0.0.0.0.
    bool isAllowed(const i4_address* address);

    // Lists the range ip/prefixLength (1 to 32; 0 is ignored, above 32 counts
    // as 32); with mergeNow, sibling ranges are merged afterwards.
    void add(uint32_t ip, uint32_t prefixLength, bool mergeNow);
    // Lists the peer of a connected socket with the prefix length, merging.
    // False when the socket has no peer.
    bool blockPeer(i4_socket* socket, uint32_t prefixLength);
    // Empties the list.
    void clear();

    // Parses one line into ip (system convention) and prefix length (32 when
    // none is given); false, with ip 0 and prefix 32, when it is no entry.
    static bool parseLine(const char* line, uint32_t& ip, uint32_t& prefixLength);
    // "%d.%d.%d.%d/%d" of an entry (prefix at most 32).
    static i4_str entryText(uint32_t ip, uint32_t prefixLength);

    // Number of blocked ranges after merging (for listings and tests).
    uint32_t rangeCount();
    bool isEmpty();

private:
    struct Node {
        uint32_t child[2] = {0, 0};  // node indices; 0 = none (0 is the root)
        bool blocked = false;
    };

    class LineReader;

    void addLocked(uint32_t key, uint32_t prefixLength);
    void merge(uint32_t node);
    void freeBelow(uint32_t node);
    uint32_t newNode();
    uint32_t countBlocked(uint32_t node) const;
    void rebuildIndex();
    void collect(uint32_t node, uint32_t key, uint32_t depth);

    i4_recursive_lock lock_;
    std::vector<Node> nodes_;      // nodes_[0] is the root, never blocked
    std::vector<uint32_t> free_;   // indices of deleted nodes

    struct Interval {
        uint32_t first, last;  // tree keys, inclusive
    };
    std::vector<Interval> index_;  // sorted, disjoint; valid unless indexDirty_
    bool indexDirty_ = true;
};

// The process-wide block list.
extern PersistedBlacklist theBlacklist;

// A thread that loads theBlacklist from a file and stops.
class LoadBlacklistThread : public Thread {
public:
    explicit LoadBlacklistThread(const char* fileName);
    void run() override;

    // The result of the load, once the thread has run.
    bool loaded() const { return loaded_.load(); }

private:
    i4_str fileName_;
    std::atomic<bool> loaded_{false};
};
