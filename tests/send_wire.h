// What a send request must put on the wire, for the native and the Wine
// tests: the trailer texts, a relay that takes one message, and the whole
// dialogue that the relay must receive.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"
#include "smtp_wire.h"
#include "support/script_server.h"

namespace tsk::test {

inline const std::string kSeparator = "\r\n" + std::string(78, '-') + "\r\n";
inline const std::string kNotice =
    "This message contains a binary attachment.  If your email client\r\n"
    "does not decode it for you automatically, save this message as a\r\n"
    "text file, then use a decoder program to recover the attachment.\r\n\r\n";

// The trailer text with the attachment note.
inline std::string attached(const std::string &name) {
    return kSeparator + "Attached file: " + name + "\r\n\r\n";
}

// The optional header lines as this machine gives them.
inline std::string machine_header_lines() { return sender_host_line() + sender_logon_line(); }

// A relay that accepts everything: greeting (after delay_ms), HELO, MAIL,
// rcpts x RCPT, DATA, the data, and then reads QUIT without answering it.
inline Script accepting(int rcpts = 1, int delay_ms = 0) {
    Script s;
    if (delay_ms > 0) s.pause(delay_ms);
    s.send("220 relay ready\r\n").line().send("250 hello\r\n").line().send("250 sender ok\r\n");
    for (int i = 0; i < rcpts; ++i) s.line().send("250 recipient ok\r\n");
    s.line().send("354 go ahead\r\n").data().send("250 queued\r\n").line();
    return s;
}

// One request's dialogue as the relay must receive it.
struct Wire {
    std::string mail_from = "me@here.example";
    std::vector<std::string> rcpts = {"you@there.example"};
    std::string from = "me@here.example";
    std::string to = "you@there.example";
    std::string subject = "s";
    std::string errors_to = "me@here.example";
    std::string reply_to = "me@here.example";
    std::string cc;
    std::string message = "m";  // empty: no message segment
    std::string trailer = kSeparator;
    std::string file_bytes;
    std::string helo = helo_line();
    std::string machine_lines = machine_header_lines();

    std::string bytes() const {
        std::string out = helo + "MAIL FROM: " + mail_from + "\r\n";
        for (const std::string &r : rcpts) out += "RCPT TO: " + r + "\r\n";
        out += "DATA\r\n";
        std::string data = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
                           "\r\nErrors-to: " + errors_to + "\r\nReply-to: " + reply_to + "\r\n";
        if (!cc.empty()) data += "Cc: " + cc + "\r\n";
        data += machine_lines + "X-Original-Sender: " + from +
                "\r\nX-Mailer: Vellumar Mail DLL\r\nX-Mailer-Version: 1.3.b.19991210\r\n\r\n";
        if (!message.empty()) data += message + "\r\n";
        data += trailer + "\r\n" + file_bytes;
        return out + on_the_wire(data) + "QUIT\r\n";
    }
};

}  // namespace tsk::test
