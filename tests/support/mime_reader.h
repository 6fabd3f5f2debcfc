// An independent reader of a received message: Python's email package
// (policy default) parses it, reads every part's content and reports what
// it saw, the defects it flagged included.
#pragma once

#include <string>
#include <vector>

namespace tsk::test {

struct ReadAddress {
    std::string header;  // "to", "cc", "from", "reply-to"
    std::string name;    // display name, decoded
    std::string address;
};

struct ReadPart {
    std::string type;         // "text/plain"
    std::string disposition;  // "attachment", "inline" or ""
    std::string filename;     // decoded, "" when none
    std::string encoding;     // Content-Transfer-Encoding
    std::string content;      // decoded content (text: UTF-8, line ends as LF)
};

struct ReadMessage {
    bool ran = false;          // the reader ran and reported
    std::string error;         // what went wrong when it did not
    std::string subject;       // decoded
    std::string content_type;  // the message's own
    std::vector<ReadAddress> addresses;
    std::vector<ReadPart> parts;  // the leaf parts in order
    std::vector<std::string> defects;  // of every part, the message's own included
};

// Parses message (the message data as the relay stores it) with
// /usr/bin/python3.
ReadMessage PythonRead(const std::string &message);

// The message data inside a scripted relay's record: the bytes after the
// 354 up to the end line, with the dot stuffing undone.
std::string MessageData(const std::string &wire);

// The names of the addresses of one header, in order.
std::vector<std::string> Names(const ReadMessage &m, const std::string &header);
std::vector<std::string> Addresses(const ReadMessage &m, const std::string &header);

}  // namespace tsk::test
