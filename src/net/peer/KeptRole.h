#pragma once
// The roles for which the client keeps a peer link that is idle by nature:
// the link to its own buddy, the link of a firewalled node it serves as
// buddy, and a friend's chat link. Only the client grants them (its firewall
// task, its buddy list, its message pool), never a peer by what it sends.
#include <cstdint>

enum class KeptRole : uint8_t {
    OwnBuddy = 0,
    ServedBuddy = 1,
    FriendChat = 2,
};

constexpr int kKeptRoles = 3;

inline int keptRoleIndex(KeptRole role)
{
    return static_cast<int>(role);
}
