// Feeds arbitrary bytes to the proxy reply readers: first directly, then as
// the proxy's side of a socket pair while a proxy socket runs its handshake
// in the state the first byte chooses, never waiting.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "i4min/net/i4_address.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_proxy_sock.h"
#include "i4min/net/i4_proxy_wire.h"

namespace wire = i4_proxy_wire;

namespace {

// Built on the first call and shared by every later input; it is not deleted between runs.
i4_protocol* withCredentials()
{
    static i4_protocol* protocol = [] {
        i4_proxy_record record;
        record.type = I4_PROXY_SOCKS5;
        record.user = "user";
        record.password = "secret";
        return i4_new_tcpip_protocol(&record);
    }();
    return protocol;
}

// The SOCKS readers get a bare pointer with no length, so each is called only once the input holds
// the bytes its reply needs. An end of 0 makes the status reader take the whole input instead.
void readers(const uint8_t* data, size_t size)
{
    const auto* text = reinterpret_cast<const char*>(data);
    const size_t end = wire::httpReplyEnd(text, size);
    if (end > size)
        std::abort();
    wire::httpReplyStatus(text, end > 0 ? end : size);
    uint16_t port;
    uint8_t ip[4];
    if (size >= 2) {
        wire::socks5Method(data);
        wire::socks5AuthGranted(data);
    }
    if (size >= 8)
        wire::socks4Reply(data, port, ip);
    if (size >= wire::SOCKS5_REPLY)
        wire::socks5Reply(data, port, ip);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One thread plays both sides, so the answer is sent before anything reads it; the upper bound
    // keeps it small enough for the socket's buffer.
    if (size < 1 || size > 4096)
        return 0;
    readers(data + 1, size - 1);

    static const int firstStates[] = {i4_proxy_sock::HTTP_SEND, i4_proxy_sock::SOCKS4_SEND,
                                      i4_proxy_sock::SOCKS5_GREET};
    // The low two bits pick the state, with 3 wrapping to 0; bit 2 sets bind and bit 3 the address
    // form. For example, 0x0E gives SOCKS5_GREET, bind and a host name.
    const int state = firstStates[(data[0] & 3) % 3];
    const bool bind = (data[0] >> 2) & 1;
    const bool byName = (data[0] >> 3) & 1;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return 0;
    // The proxy's whole answer is waiting, and then its end.
    const ssize_t sent = ::send(pair[1], data + 1, size - 1, MSG_NOSIGNAL);
    ::shutdown(pair[1], SHUT_WR);
    std::unique_ptr<i4_address> to(byName ? static_cast<i4_address*>(new i4_proxy_address("files.example.org", 80))
                                          : new i4_tcpip_address(10, 1, 2, 3, 80));
    // Takes pair[0]; this function itself closes only pair[1].
    i4_proxy_sock sock(withCredentials(), new i4_tcpip_sock(pair[0], I4_SOCK_STREAM), state, bind, to.get());
    // A one-byte input sends nothing and still passes, so the handshake meets the end of the
    // stream at once.
    if (sent == static_cast<ssize_t>(size - 1)) {
        // A fixed number of zero-timeout waits bounds the run even if the handshake never
        // finishes.
        for (int i = 0; i < 8; i++)
            sock.wait(I4_SOCK_ALL, 0);
        if (bind) {
            i4_socket* out = nullptr;
            i4_address* from = nullptr;
            if (sock.handshakeState() == i4_proxy_sock::BOUND && sock.takeOver(&out, &from)) {
                delete out;
                delete from;
            }
        }
    }
    // Checked even when the waits were skipped: 0 and 2 to 14 pass.
    const int s = sock.handshakeState();
    if (s < 0 || s == 1 || s > 14)
        std::abort();
    ::close(pair[1]);
    return 0;
}
