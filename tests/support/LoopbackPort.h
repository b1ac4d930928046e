#pragma once
// Binds a test's socket to a port the system hands out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

// Binds the socket to the IPv4 address (127.0.0.1 unless given) on a port
// the system picks, and returns that port; 0 when it could not.
inline uint16_t bindAnyPort(int fd, uint32_t address = INADDR_LOOPBACK)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    socklen_t length = sizeof sa;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0)
        return 0;
    return ntohs(sa.sin_port);
}
