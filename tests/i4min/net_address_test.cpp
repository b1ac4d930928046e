// Addresses, name resolution, the protocol object and URL splitting.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/net/i4_url.h"

namespace {

// Renders an address through its print method. The length comes from the file size, so a
// terminator written by print would show up as an extra character.
std::string printed(const i4_address& a)
{
    i4SelfCleaningRamFile out(64, 64);
    a.print(&out);
    return std::string(reinterpret_cast<const char*>(out.memoryAt(0)), size_t(out.size()));
}

TEST(Address, ValueConventionPrintAndSerialisationAgree)
{
    i4_tcpip_address a(1, 2, 3, 4, 4662);
    // 1 + (2 << 8) + (3 << 16) + (4 << 24) gives 0x04030201.
    EXPECT_EQ(a.ip(), 0x04030201u) << "first octet in the lowest byte";
    EXPECT_EQ(printed(a), "1.2.3.4");
    EXPECT_EQ(std::string(a.text().c_str()), "1.2.3.4");
    EXPECT_EQ(a.port(), 4662);

    uint8_t bytes[4] = {};
    // The file is laid over the local array, so the serialised octets can be checked directly.
    i4_ram_file_class out(bytes, 4, 0);
    out.seek(0);
    EXPECT_TRUE(a.write(&out));
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[3], 4);

    i4_tcpip_address fromValue(0x04030201u, 1);
    EXPECT_EQ(printed(fromValue), "1.2.3.4");
}

TEST(Address, EqualityComparesTheAddressNotThePort)
{
    i4_tcpip_address a(10, 0, 0, 1, 1000);
    i4_tcpip_address b(10, 0, 0, 1, 2000);
    // The same octets in reverse: 0x0A000001 against 0x0100000A. It would pass as equal only if
    // byte order were mixed up.
    i4_tcpip_address mirror(1, 0, 0, 10, 1000);
    EXPECT_TRUE(a.equals(&b));
    EXPECT_FALSE(a.equals(&mirror));
    EXPECT_FALSE(a.equals(nullptr));

    // The clone belongs to the caller and has its own port, so setting 7 on it leaves the original
    // at 1000.
    std::unique_ptr<i4_address> copy(a.clone());
    copy->setPort(7);
    EXPECT_TRUE(copy->equals(&a));
    EXPECT_EQ(copy->port(), 7);
    EXPECT_EQ(a.port(), 1000);
}

TEST(Address, AProxyAddressCarriesItsName)
{
    i4_proxy_address p("peer.example", 80);
    EXPECT_EQ(printed(p), "peer.example");
    // The clone has to bring the name along, because the name is what this kind of address prints
    // and looks up.
    std::unique_ptr<i4_address> copy(p.clone());
    EXPECT_EQ(printed(*copy), "peer.example");
    i4_str name;
    EXPECT_TRUE(copy->lookupName(name));
    EXPECT_EQ(name, "peer.example");
    EXPECT_EQ(copy->port(), 80);
}

TEST(Resolve, DottedAndLocalNamesResolveWithPortZero)
{
    std::unique_ptr<i4_protocol> protocol(i4_new_tcpip_protocol());
    EXPECT_STREQ(protocol->name(), "TCP/IP");
    std::unique_ptr<i4_address> dotted(protocol->resolve("192.0.2.7"));
    ASSERT_TRUE(dotted);
    EXPECT_EQ(printed(*dotted), "192.0.2.7");
    // Resolving yields an address without a port; the caller has to set one before connecting.
    EXPECT_EQ(dotted->port(), 0);

    std::unique_ptr<i4_address> local(protocol->resolve("localhost"));
    ASSERT_TRUE(local);
    // Pins the IPv4 loopback address, even where the system also maps the name to an IPv6 one.
    EXPECT_EQ(printed(*local), "127.0.0.1");
}

TEST(Resolve, EmptyNullAndOverlongNamesGiveNothing)
{
    std::unique_ptr<i4_protocol> protocol(i4_new_tcpip_protocol());
    EXPECT_EQ(protocol->resolve(nullptr), nullptr);
    EXPECT_EQ(protocol->resolve(""), nullptr);
    // One character more than the 255 that DNS allows for a whole name.
    const std::string longName(256, 'a');
    EXPECT_EQ(protocol->resolve(longName.c_str()), nullptr);
}

TEST(Resolve, ProxiesThatResolveNamesGetTheNameUnlookedUp)
{
    // With these proxy types the name is passed on for the proxy to resolve, so resolve() succeeds
    // without a local lookup and the result prints as the name.
    for (uint32_t type : {I4_PROXY_SOCKS5, I4_PROXY_HTTP}) {
        i4_proxy_record record;
        record.type = type;
        record.host = "127.0.0.1";
        record.port = 1080;
        std::unique_ptr<i4_protocol> protocol(i4_new_tcpip_protocol(&record));
        // A name no resolver knows: a local lookup would fail.
        std::unique_ptr<i4_address> a(protocol->resolve("no-such-host.invalid"));
        ASSERT_TRUE(a) << type;
        EXPECT_EQ(printed(*a), "no-such-host.invalid");
    }
}

TEST(ProxyRecord, CopiesCompareEqualAndSetProxyReplacesTheRecord)
{
    i4_proxy_record r;
    r.type = I4_PROXY_SOCKS4;
    r.host = "proxy";
    r.port = 1080;
    r.user = "u";
    r.password = "p";
    r.resolved.reset(new i4_tcpip_address(127, 0, 0, 1, 1080));
    i4_proxy_record copy = r;
    EXPECT_TRUE(copy == r);
    ASSERT_TRUE(copy.resolved);
    // The records compare equal although each owns its own address object. Sharing one pointer
    // would have both records delete it.
    EXPECT_NE(copy.resolved.get(), r.resolved.get());
    copy.password = "other";
    EXPECT_FALSE(copy == r);

    std::unique_ptr<i4_protocol> protocol(i4_new_tcpip_protocol());
    EXPECT_EQ(protocol->proxy().type, I4_PROXY_NONE);
    protocol->setProxy(&r);
    EXPECT_TRUE(protocol->proxy() == r);
    // Null goes back to a record of type I4_PROXY_NONE.
    protocol->setProxy(nullptr);
    EXPECT_EQ(protocol->proxy().type, I4_PROXY_NONE);
}

TEST(ParseUrl, SplitsSchemeHostPortPathAndFile)
{
    struct Case {
        const char* url;
        bool ok;
        const char* scheme;
        const char* host;
        int32_t port;  // preset 80
        const char* path;
        const char* file;
    };
    // The double slash after the scheme is optional, a missing path becomes "/", and the file is
    // what follows the last slash, so "/a/" has none.
    const Case cases[] = {
        {"http://host.example/dir/file.bin", true, "http", "host.example", 80, "/dir/file.bin", "file.bin"},
        {"http://host:8080/a/", true, "http", "host", 8080, "/a/", ""},
        {"http://host:/x", true, "http", "host", 80, "/x", "x"},
        {"http://host", true, "http", "host", 80, "/", ""},
        {"http://host:81", true, "http", "host", 81, "/", ""},
        {"ftp:host/p", true, "ftp", "host", 80, "/p", "p"},
        {"http://host:65535/", true, "http", "host", 65535, "/", ""},
        {"http://host:65536/", false, "", "", 0, "", ""},
        {"http://", false, "", "", 0, "", ""},
        {"http://:8080/x", false, "", "", 0, "", ""},
        {"://host/", false, "", "", 0, "", ""},
        {"no scheme here", false, "", "", 0, "", ""},
    };
    for (const Case& c : cases) {
        i4_str scheme, host, path, file;
        // The port is input as well as output: a URL with no port, or with a colon and no digits,
        // leaves the 80 in place.
        int32_t port = 80;
        const bool ok = i4_parse_url(c.url, scheme, host, path, file, port);
        EXPECT_EQ(ok, c.ok) << c.url;
        // Refused rows hold placeholders, so nothing is compared for them. Testing c.ok too keeps
        // a row that was wrongly accepted from adding misleading failures.
        if (!ok || !c.ok)
            continue;
        EXPECT_EQ(scheme, c.scheme) << c.url;
        EXPECT_EQ(host, c.host) << c.url;
        EXPECT_EQ(port, c.port) << c.url;
        EXPECT_EQ(path, c.path) << c.url;
        EXPECT_EQ(file, c.file) << c.url;
    }
    i4_str s, h, p, f;
    int32_t port = 80;
    EXPECT_FALSE(i4_parse_url(nullptr, s, h, p, f, port));
}

}  // namespace
