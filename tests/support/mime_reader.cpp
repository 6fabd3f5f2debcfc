/*
 * Checks a mail message with a parser independent of the code under test: PythonRead() stores it
 * in a temporary file, runs an embedded Python script on it and turns the script's tab-separated
 * report into a ReadMessage. Values travel as hex, so tabs, line ends or odd bytes in them cannot
 * break the record format. MessageData() comes before that step, cutting the message out of a
 * recorded SMTP session, and Names() and Addresses() pick one header's entries from the result.
 */
#include "support/mime_reader.h"

#include <cstdio>
#include <sstream>

#include "support/harness.h"

namespace tsk::test {

namespace {

// Every value as hex of its UTF-8 bytes (or of the decoded bytes), one
// record per line, fields split by tabs.
constexpr const char *kReader = R"PY(
import sys, email, email.policy
raw = open(sys.argv[1], 'rb').read()
m = email.message_from_bytes(raw, policy=email.policy.default)
h = lambda s: (s or '').encode('utf-8', 'surrogateescape').hex()
out = []
def defects(part):
    for d in part.defects:
        out.append('defect\t' + h(type(d).__name__ + ': ' + str(d)))
out.append('subject\t' + h(str(m.get('subject', ''))))
out.append('ctype\t' + h(m.get_content_type()))
for name in ('from', 'to', 'cc', 'reply-to'):
    for value in m.get_all(name) or []:
        defects(value)
        for a in getattr(value, 'addresses', ()):
            out.append('addr\t' + h(name) + '\t' + h(a.display_name) + '\t' + h(a.addr_spec))
for part in m.walk():
    defects(part)
    if part.is_multipart():
        continue
    content = part.get_content()
    if isinstance(content, str):
        content = content.replace('\r\n', '\n').encode('utf-8', 'surrogateescape')
    elif not isinstance(content, bytes):
        content = bytes(content)
    out.append('part\t' + h(part.get_content_type()) + '\t' + h(part.get_content_disposition()) +
               '\t' + h(part.get_filename()) + '\t' + h(part.get('content-transfer-encoding', '')) +
               '\t' + content.hex())
for header in m.keys():
    defects(m[header])
print('\n'.join(out))
print('end')
)PY";

// Two digits make one byte: "4a6f" gives "Jo". An odd last digit is dropped, and std::stoi throws
// on a pair that does not start as hex.
std::string unhex(const std::string &hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Empty fields are kept, so an address without a display name, "addr\t746f\t\t61", still has four
// fields and passes the count check in PythonRead(). The result has at least one element even for
// an empty line, which makes f[0] valid there.
std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (;;) {
        std::size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) return f;
        at = tab + 1;
    }
}

// Inside single quotes the shell leaves everything alone except the quote itself, which is closed,
// escaped and opened again: it's becomes 'it'\''s'. The Python script is full of such quotes.
std::string shell_quoted(const std::string &s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace

// dir must outlive the Python process, because its folder holds the file being read. Standard
// error joins the same pipe, so a traceback ends up in the text used for the error.
ReadMessage PythonRead(const std::string &message) {
    ReadMessage m;
    TempDir dir;
    const std::string path = dir.file("message.eml");
    write_file(path, message);
    const std::string command = "/usr/bin/python3 -c " + shell_quoted(kReader) + " " +
                                shell_quoted(path) + " 2>&1";
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        m.error = "cannot run /usr/bin/python3";
        return m;
    }
    std::string text;
    char buf[65536];
    // Read to the end before pclose, so the script can write its whole report and exit by itself.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    const int status = ::pclose(pipe);
    std::istringstream lines(text);
    std::string line;
    bool ended = false;
    // A line with an unknown first field or the wrong number of fields is ignored, which also
    // passes over warnings mixed in from standard error.
    while (std::getline(lines, line)) {
        const std::vector<std::string> f = fields(line);
        if (f[0] == "end") ended = true;
        else if (f[0] == "subject" && f.size() == 2) m.subject = unhex(f[1]);
        else if (f[0] == "ctype" && f.size() == 2) m.content_type = unhex(f[1]);
        else if (f[0] == "defect" && f.size() == 2) m.defects.push_back(unhex(f[1]));
        else if (f[0] == "addr" && f.size() == 4)
            m.addresses.push_back({unhex(f[1]), unhex(f[2]), unhex(f[3])});
        else if (f[0] == "part" && f.size() == 6)
            m.parts.push_back({unhex(f[1]), unhex(f[2]), unhex(f[3]), unhex(f[4]), unhex(f[5])});
    }
    // Both signs are needed: the "end" line shows the report is whole, the status that Python
    // finished without an error.
    m.ran = ended && status == 0;
    if (!m.ran) m.error = text.substr(0, 2000);
    return m;
}

// Takes the first DATA command in the record. The result is empty when there is none or the end
// line never came, and also for an empty message.
std::string MessageData(const std::string &wire) {
    std::size_t at = wire.find("\r\nDATA\r\n");
    if (at == std::string::npos) return {};
    // 8 is the length of CR LF, DATA, CR LF. The search for the end line starts 2 bytes back,
    // since in an empty message the CR LF of the DATA command also opens the end line.
    at += 8;
    const std::size_t end = wire.find("\r\n.\r\n", at - 2);
    if (end == std::string::npos) return {};
    std::string data;
    // Up to and including the CR LF before the end line.
    const std::string body = wire.substr(at, end + 2 - at);
    for (std::size_t p = 0; p < body.size();) {
        std::size_t lf = body.find('\n', p);
        std::size_t stop = lf == std::string::npos ? body.size() : lf + 1;
        // One leading dot is removed per line, so "..a" becomes ".a". A line here has at least one
        // byte, so the length below cannot go under zero.
        std::size_t skip = body[p] == '.' ? 1 : 0;
        data.append(body, p + skip, stop - p - skip);
        p = stop;
    }
    return data;
}

// header must be in lower case, as the script reports it ("to", "cc"). Empty names are kept, so
// entry i here belongs to entry i of Addresses().
std::vector<std::string> Names(const ReadMessage &m, const std::string &header) {
    std::vector<std::string> out;
    for (const ReadAddress &a : m.addresses)
        if (a.header == header) out.push_back(a.name);
    return out;
}

std::vector<std::string> Addresses(const ReadMessage &m, const std::string &header) {
    std::vector<std::string> out;
    for (const ReadAddress &a : m.addresses)
        if (a.header == header) out.push_back(a.address);
    return out;
}

}  // namespace tsk::test
