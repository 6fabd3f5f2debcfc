// Helpers shared by the SMTP tests: a client socket on a scripted server and
// the expected message-data bytes, worked out one byte at a time.
#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/script_server.h"

namespace tsk::test {

// A socket connected to the server, with the given receive time-out.
inline plat::Socket connect_to(const ScriptServer &server, std::uint32_t timeout_ms = 10000) {
    plat::Socket sock;
    std::uint32_t addr = 0;
    EXPECT_EQ(plat::resolve_ipv4(server.host().c_str(), addr), kOk);
    EXPECT_EQ(plat::tcp_connect(addr, server.port(), timeout_ms, sock), kOk);
    return sock;
}

// Message data as the relay must receive it: one more "." in front of each
// line that begins with ".", CR LF unless the data ends with it, the end line.
inline std::string on_the_wire(std::string_view data) {
    std::string out;
    out.reserve(data.size() + data.size() / 8 + 8);
    bool line_start = true;
    for (char c : data) {
        if (line_start && c == '.') out += '.';
        out += c;
        line_start = c == '\n' || c == '\r';  // a bare CR or LF starts a line too
    }
    bool crlf = data.empty() || (data.size() >= 2 && data.substr(data.size() - 2) == "\r\n");
    if (!crlf) out += "\r\n";
    out += ".\r\n";
    return out;
}

// The HELO line and the optional header lines come from the machine, through
// the same platform calls the library makes.
inline std::string helo_line() {
    char name[128] = {};
    bool ok = plat::local_host_name(name, sizeof name) == kOk;
    return std::string("HELO ") + (ok ? name : "VELLUMAR") + "\r\n";
}

inline std::string sender_host_line() {
    char host[256] = {}, official[256] = {}, dotted[16] = {};
    if (plat::local_host_name(host, sizeof host) != kOk ||
        plat::lookup_official(host, official, sizeof official, dotted) != kOk)
        return "";
    return std::string("X-Sender-Host: ") + official + " (" + dotted + ")\r\n";
}

inline std::string sender_logon_line() {
    char logon[256] = {};
    if (plat::logon_name(logon, 255) != kOk) return "";
    return std::string("X-Sender-Logon: ") + logon + "\r\n";
}

}  // namespace tsk::test
