// Host texts: the strict forms a host may take, decided without a lookup.

#include <string>

#include <gtest/gtest.h>

#include "net/host_text.h"

namespace tsk::net {
namespace {

// Each text must get exactly one form. Brackets are accepted around an IPv6 address only as a
// complete pair with nothing after it, and a single final dot is accepted on a name but not on an
// IPv4 address.
TEST(HostText, FormsAndLenientTextsRefused) {
    const std::string label63(63, 'a'), label64(64, 'a');
    // Three labels of 63, three dots and 61 more characters make 253, the longest name accepted.
    // The row that appends one "b" has 254, while its last label is still only 62 long, so the
    // total length alone refuses it.
    const std::string long_name = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    const std::pair<std::string, HostForm> cases[] = {
        {"192.0.2.1", HostForm::Ipv4},
        {"0.0.0.0", HostForm::Ipv4},
        {"255.255.255.255", HostForm::Ipv4},
        {"::1", HostForm::Ipv6},
        {"[::1]", HostForm::Ipv6},
        {"::", HostForm::Ipv6},
        {"2001:db8::1", HostForm::Ipv6},
        {"2001:db8:0:0:0:0:0:1", HostForm::Ipv6},
        {"::ffff:192.0.2.1", HostForm::Ipv6},
        {"[fe80::1]", HostForm::Ipv6},
        {"mail.example.com", HostForm::Name},
        {"mail.example.com.", HostForm::Name},
        {"localhost", HostForm::Name},
        {"x-1.example", HostForm::Name},
        {"1.2.3.example", HostForm::Name},
        {"0x7f.example", HostForm::Name},
        {label63 + ".example", HostForm::Name},
        {long_name, HostForm::Name},
        // What lenient parsers would still turn into an address.
        {"127.61.1.1 junk", HostForm::Invalid},
        {"0x7f.61.1.1", HostForm::Invalid},
        {"2134704385", HostForm::Invalid},
        {"127.1", HostForm::Invalid},
        {"127.061.1.1", HostForm::Invalid},
        {"0177.0.0.1", HostForm::Invalid},
        {"256.1.1.1", HostForm::Invalid},
        {"1.2.3.4.5", HostForm::Invalid},
        {"1.2.3.4.", HostForm::Invalid},
        {"0x7f", HostForm::Invalid},
        {"example.123", HostForm::Invalid},
        // Not a name: other bytes, empty labels, hyphens at label edges.
        {"", HostForm::Invalid},
        {".", HostForm::Invalid},
        {"mail..example", HostForm::Invalid},
        {"mail.example..", HostForm::Invalid},
        {".example", HostForm::Invalid},
        {"-mail.example", HostForm::Invalid},
        {"mail-.example", HostForm::Invalid},
        {"mail_1.example", HostForm::Invalid},
        {"mail.example\r\nRCPT", HostForm::Invalid},
        {"m\xc3\xa4il.example", HostForm::Invalid},
        {label64 + ".example", HostForm::Invalid},
        {long_name + "b", HostForm::Invalid},
        {std::string("a\0b", 3), HostForm::Invalid},
        // Not an IPv6 literal.
        {"[::1", HostForm::Invalid},
        {"[]", HostForm::Invalid},
        {"::zz", HostForm::Invalid},
        {":::1", HostForm::Invalid},
        {"1::2::3", HostForm::Invalid},
        {"1:2:3:4:5:6:7", HostForm::Invalid},
        {"1:2:3:4:5:6:7:8:9", HostForm::Invalid},
        {"12345::1", HostForm::Invalid},
        {"1:", HostForm::Invalid},
        {"[::1]:25", HostForm::Invalid},
        {"::ffff:1.2.3", HostForm::Invalid},
    };
    // The casts make a failure print the forms as plain numbers.
    for (const auto &[text, form] : cases)
        EXPECT_EQ(static_cast<int>(host_form(text)), static_cast<int>(form)) << text;
}

TEST(HostText, OneRootDotDropped) {
    EXPECT_EQ(without_root_dot("relay.example."), "relay.example");
    EXPECT_EQ(without_root_dot("relay.example"), "relay.example");
    // Two final dots stay as they are. Removing one would leave "relay.example.", a form that
    // passes as a name, and so hide the empty label.
    EXPECT_EQ(without_root_dot("relay.example.."), "relay.example..");
    // The lone dot is kept too, so the result does not become an empty text.
    EXPECT_EQ(without_root_dot("."), ".");
}

}  // namespace
}  // namespace tsk::net
