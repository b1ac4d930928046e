/*
 * Holds blocked IPv4 ranges in a prefix tree and answers lookups from a sorted interval list
 * derived from it. Loading feeds text through LineReader and parseEntry into addLocked, then
 * merges sibling ranges. Changes to the tree just mark the interval list dirty, and the next
 * isAllowed that finds the tree filled rebuilds it. Public operations take the lock themselves and
 * call one another while holding it, which is why it has to be recursive.
 */
#include "net/PersistedBlacklist.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_socket.h"
#include "net/IPv4.h"

PersistedBlacklist theBlacklist;

namespace {

constexpr uint32_t kRoot = 0;
constexpr int64_t kReadChunk = 64 * 1024;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The tree walks addresses from their most significant bit, the first octet
// first; the system's value holds the first octet in its lowest byte.
uint32_t treeKey(uint32_t ip)
{
    return __builtin_bswap32(ip);
}

// The value of a prefix suffix of one or two characters; 0 (ignored) unless
// they are all digits.
uint32_t suffixValue(const char* s, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9')
            return 0;
        v = v * 10 + uint32_t(s[i] - '0');
    }
    return v;
}

// Fills ip and prefixLength with 0 and 32 first and sets the parsed values at the very end, so a
// failed parse leaves no half-read address behind.
bool parseEntry(const char* text, size_t length, uint32_t& ip, uint32_t& prefixLength)
{
    ip = 0;
    prefixLength = 32;
    if (!text || length > size_t(PersistedBlacklist::kMaxLineLength))
        return false;

    // Big enough for the longest line the length test lets through; blanks are left out, so n can
    // only be smaller than length or equal to it.
    char s[PersistedBlacklist::kMaxLineLength + 1];
    int n = 0;
    for (size_t i = 0; i < length; i++)
        if (!isBlank(text[i]))
            s[n++] = text[i];

    uint32_t prefix = 32;
    if (n >= 2 && s[n - 2] == '/')
        prefix = suffixValue(s + n - 1, 1);
    if (n >= 3 && s[n - 3] == '/')
        prefix = suffixValue(s + n - 2, 2);
    if (prefix > 32)
        prefix = 32;

    uint32_t value = 0;
    int pos = 0;
    for (int k = 0; k < 4; k++) {
        if (k > 0) {
            if (pos >= n || s[pos] != '.')
                return false;
            pos++;
        }
        uint32_t octet = 0;
        int digits = 0;
        while (pos < n && s[pos] >= '0' && s[pos] <= '9') {
            octet = octet * 10 + uint32_t(s[pos] - '0');
            // Checked after each digit, so a long run of digits is rejected before octet can
            // overflow.
            if (octet > 255)
                return false;
            pos++;
            digits++;
        }
        if (digits == 0)
            return false;
        // The first number goes to the lowest byte, as the rest of the system expects.
        value |= octet << (8 * k);
    }
    ip = value;
    prefixLength = prefix;
    return true;
}

}  // namespace

// Splits text into lines at runs of CR and LF, in pieces as it is read, and
// hands every line of at most kMaxLineLength characters to the list; longer
// lines are dropped whole.
class PersistedBlacklist::LineReader {
public:
    explicit LineReader(PersistedBlacklist& list) : list_(list) {}

    // A line may span several calls, since its characters stay in line_ until a line end arrives.
    // The 255th character still fits; the next one marks the line as overlong, and the rest is
    // skipped up to the line end.
    void feed(const char* data, int64_t n)
    {
        for (int64_t i = 0; i < n; i++) {
            const char c = data[i];
            if (c == '\r' || c == '\n') {
                endLine();
            } else if (length_ == kMaxLineLength) {
                overlong_ = true;
            } else if (!overlong_) {
                line_[length_++] = c;
            }
        }
    }

    void endLine()
    {
        // The second end of a CR LF pair arrives with length_ 0 and adds nothing.
        uint32_t ip, prefix;
        if (length_ > 0 && !overlong_ && parseEntry(line_, size_t(length_), ip, prefix))
            list_.addLocked(treeKey(ip), prefix);
        length_ = 0;
        overlong_ = false;
    }

private:
    PersistedBlacklist& list_;
    char line_[kMaxLineLength];
    int length_ = 0;
    bool overlong_ = false;
};

// The root must exist from the start: index 0 is reserved for it, which lets a child index of 0
// mean none.
PersistedBlacklist::PersistedBlacklist()
    : nodes_(1)
{
}

PersistedBlacklist::~PersistedBlacklist() = default;

uint32_t PersistedBlacklist::newNode()
{
    if (!free_.empty()) {
        const uint32_t n = free_.back();
        free_.pop_back();
        // A recycled node may still carry its blocked flag, because freeBelow clears just the
        // child links.
        nodes_[n] = Node();
        return n;
    }
    nodes_.emplace_back();
    return static_cast<uint32_t>(nodes_.size() - 1);
}

// Recycles all descendants of the node but leaves the node itself and its blocked flag to the
// caller.
void PersistedBlacklist::freeBelow(uint32_t node)
{
    for (int b = 0; b < 2; b++) {
        const uint32_t c = nodes_[node].child[b];
        if (c) {
            freeBelow(c);
            nodes_[node].child[b] = 0;
            free_.push_back(c);
        }
    }
}

void PersistedBlacklist::addLocked(uint32_t key, uint32_t prefixLength)
{
    if (prefixLength == 0)
        return;
    if (prefixLength > 32)
        prefixLength = 32;
    uint32_t n = kRoot;
    for (uint32_t i = 0; i < prefixLength; i++) {
        if (nodes_[n].blocked)
            return;  // a wider range holds this one already
        const uint32_t bit = (key >> (31 - i)) & 1;
        uint32_t c = nodes_[n].child[bit];
        if (!c) {
            c = newNode();  // may move nodes_: index again below
            nodes_[n].child[bit] = c;
        }
        n = c;
    }
    freeBelow(n);  // narrower ranges are covered now
    nodes_[n].blocked = true;
    indexDirty_ = true;
}

void PersistedBlacklist::merge(uint32_t node)
{
    indexDirty_ = true;
    for (int b = 0; b < 2; b++)
        if (nodes_[node].child[b])
            merge(nodes_[node].child[b]);
    if (node == kRoot)
        return;  // the root stays open; two blocked halves stay two ranges
    Node& n = nodes_[node];
    if (n.child[0] || n.child[1]) {
        if (n.child[0] && n.child[1] && nodes_[n.child[0]].blocked && nodes_[n.child[1]].blocked) {
            freeBelow(node);
            nodes_[node].blocked = true;
        }
    } else {
        n.blocked = true;
    }
}

// Stops at a blocked node, which has no children, so each range counts once.
uint32_t PersistedBlacklist::countBlocked(uint32_t node) const
{
    const Node& n = nodes_[node];
    if (n.blocked)
        return 1;
    uint32_t count = 0;
    for (int b = 0; b < 2; b++)
        if (n.child[b])
            count += countBlocked(n.child[b]);
    return count;
}

bool PersistedBlacklist::load(const char* path)
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    // Done before the file is opened, which is why a failed open leaves an empty list and not the
    // old one.
    clear();
    std::unique_ptr<i4_file> file(path ? i4_open(path, I4_READ) : nullptr);
    if (!file)
        return false;
    LineReader reader(*this);
    std::unique_ptr<char[]> chunk(new char[kReadChunk]);
    try {
        for (;;) {
            const int64_t n = file->read(chunk.get(), kReadChunk);
            if (n <= 0)
                break;
            reader.feed(chunk.get(), n);
        }
    } catch (const i4_err&) {
        // A read error ends the file where it stands; what was read is kept.
    }
    // Delivers a last line that has no line end.
    reader.endLine();
    merge(kRoot);
    return true;
}

void PersistedBlacklist::loadText(const char* text, int64_t length)
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    clear();
    if (text && length > 0) {
        LineReader reader(*this);
        reader.feed(text, length);
        reader.endLine();
    }
    merge(kRoot);
}

// Visits child 0 before child 1, so intervals come out in ascending order; both the joining of
// neighbours and the binary search rely on that.
void PersistedBlacklist::collect(uint32_t node, uint32_t key, uint32_t depth)
{
    const Node& n = nodes_[node];
    if (n.blocked) {
        const uint32_t last = depth >= 32 ? key : key | (0xFFFFFFFFu >> depth);
        // The sum is made in 64 bits so that a range ending at 0xFFFFFFFF does not wrap to 0.
        if (!index_.empty() && uint64_t(index_.back().last) + 1 == key)
            index_.back().last = last;  // adjacent ranges answer as one
        else
            index_.push_back({key, last});
        return;
    }
    if (depth >= 32)
        return;
    if (n.child[0])
        collect(n.child[0], key, depth + 1);
    if (n.child[1])
        collect(n.child[1], key | (0x80000000u >> depth), depth + 1);
}

void PersistedBlacklist::rebuildIndex()
{
    index_.clear();
    collect(kRoot, 0, 0);
    index_.shrink_to_fit();
    indexDirty_ = false;
}

bool PersistedBlacklist::isAllowed(uint32_t ip)
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    // An empty tree allows everything and needs no index.
    if (!nodes_[kRoot].child[0] && !nodes_[kRoot].child[1])
        return true;
    if (indexDirty_)
        rebuildIndex();
    // The last interval starting at or before the key holds it, if any does.
    const uint32_t key = treeKey(ip);
    size_t lo = 0, hi = index_.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (index_[mid].first <= key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo == 0 || key > index_[lo - 1].last;
}

bool PersistedBlacklist::isAllowed(const i4_address* address)
{
    return isAllowed(socketPeerAddress(address));
}

void PersistedBlacklist::add(uint32_t ip, uint32_t prefixLength, bool mergeNow)
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    addLocked(treeKey(ip), prefixLength);
    // Merging walks the whole tree, so a caller adding many ranges can leave it to the last one.
    if (mergeNow)
        merge(kRoot);
}

bool PersistedBlacklist::blockPeer(i4_socket* socket, uint32_t prefixLength)
{
    if (!socket)
        return false;
    std::unique_ptr<i4_address> peer(socket->peerAddress());
    if (!peer)
        return false;
    add(socketPeerAddress(peer.get()), prefixLength, true);
    return true;
}

void PersistedBlacklist::clear()
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    // Leaves a fresh root, not an empty vector, because the other methods index it unchecked.
    nodes_.assign(1, Node());
    nodes_.shrink_to_fit();
    free_.clear();
    free_.shrink_to_fit();
    index_.clear();
    indexDirty_ = true;
}

bool PersistedBlacklist::parseLine(const char* line, uint32_t& ip, uint32_t& prefixLength)
{
    if (!line) {
        ip = 0;
        prefixLength = 32;
        return false;
    }
    return parseEntry(line, std::strlen(line), ip, prefixLength);
}

i4_str PersistedBlacklist::entryText(uint32_t ip, uint32_t prefixLength)
{
    i4_str s;
    s.sprintf("%d.%d.%d.%d/%d", int(ip & 0xFF), int((ip >> 8) & 0xFF), int((ip >> 16) & 0xFF),
              int(ip >> 24), int(prefixLength > 32 ? 32 : prefixLength));
    return s;
}

uint32_t PersistedBlacklist::rangeCount()
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return countBlocked(kRoot);
}

bool PersistedBlacklist::isEmpty()
{
    std::lock_guard<i4_recursive_lock> hold(lock_);
    return !nodes_[kRoot].child[0] && !nodes_[kRoot].child[1];
}

LoadBlacklistThread::LoadBlacklistThread(const char* fileName)
    : fileName_(fileName)
{
}

void LoadBlacklistThread::run()
{
    // The result is stored before the stop is requested, so it is in place once the thread has
    // ended.
    loaded_.store(theBlacklist.load(fileName_.c_str()));
    requestStop();
}
