// The settings file: parsing with error lines, lookup by host, the search
// for the file, the refusal of readable secrets and password files.

#include <grp.h>
#include <sys/resource.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frame/detail.h"
#include "settings/settings.h"
#include "settings/transcript.h"
#include "support/harness.h"

namespace tsk {
namespace {

using cfg::AuthMech;
using cfg::HostSettings;
using cfg::MessageFormat;
using cfg::Protocol;
using cfg::Settings;
using cfg::TlsMode;
using test::ScopedEnv;
using test::TempDir;

// Parses the text and looks up one host, checking that both steps succeed, so a caller gets its
// HostSettings in one call. The checks are EXPECT rather than ASSERT because an ASSERT may only be
// used in a function returning void. After a failure the function still returns, and the caller's
// own checks then run on whatever hs holds.
HostSettings lookup_in(std::string_view text, Protocol protocol, std::string_view host) {
    Settings settings;
    unsigned line = 0;
    EXPECT_EQ(cfg::parse(text, settings, line), kOk) << "line " << line;
    HostSettings hs;
    EXPECT_EQ(cfg::lookup(settings, protocol, host, hs), kOk);
    return hs;
}

TEST(SettingsParse, ReadsEveryKeyOfASection) {
    // The first lines mix what real editors leave behind: a UTF-8 byte order mark before the first
    // comment, one CRLF line among LF lines, both comment signs, a blank line, blanks inside and
    // around the section header, and tabs around a key. The mixed-case TLS, StartTLS and Classic
    // show that keys and these values are matched without regard to case.
    const char *text =
        "\xEF\xBB\xBF# provider\r\n"
        "; another comment\n"
        "\n"
        "  [ smtp   mail.example.com ]  \n"
        "server = smtp.provider.test:587\n"
        "\tTLS=StartTLS\t\n"
        "verify = no\n"
        "ca_file = /etc/ca.pem\n"
        "user = jo@example.com\n"
        "password = p#ss; word = x\n"
        "allow_plain_auth = yes\n"
        "log = /var/log/tessik.log\n"
        "classic = yes\n"
        "auth = xoauth2\n"
        "token_command = oauth-tool --print jo\n"
        "charset = ISO-8859-15\n"
        "format = Classic\n"
        "identity_headers = no\n"
        "[pop3 pop.example.com]\n"
        "password_command = pass show mail\n"
        "token_file = /run/token\n";
    HostSettings hs = lookup_in(text, Protocol::Smtp, "mail.example.com");
    EXPECT_TRUE(hs.present);
    EXPECT_EQ(hs.server, "smtp.provider.test");
    EXPECT_EQ(hs.port, 587);
    EXPECT_EQ(hs.tls, TlsMode::StartTls);
    EXPECT_FALSE(hs.verify);
    EXPECT_EQ(hs.ca_file, "/etc/ca.pem");
    EXPECT_EQ(hs.user, "jo@example.com");
    EXPECT_EQ(hs.password.str(), "p#ss; word = x");  // no comments inside a value
    EXPECT_TRUE(hs.allow_plain_auth);
    EXPECT_EQ(hs.log_path, "/var/log/tessik.log");
    EXPECT_TRUE(hs.classic);
    EXPECT_EQ(hs.auth, AuthMech::XOAuth2);
    EXPECT_EQ(hs.token_command, "oauth-tool --print jo");
    // token_file stands only in the pop3 section further down, so an empty value here shows that a
    // later section's keys do not reach back into an earlier one.
    EXPECT_TRUE(hs.token_file.empty());
    EXPECT_EQ(hs.charset, "ISO-8859-15");
    EXPECT_EQ(hs.format, MessageFormat::Classic);
    // format_set tells a format that was written down from one that is merely the default. The
    // pop3 section below has no format line and so reads Mime with format_set false.
    EXPECT_TRUE(hs.format_set);
    EXPECT_FALSE(hs.identity_headers);

    // The same text is parsed again for its second section. The smtp section turned verify off and
    // set tls, auth and charset, so the default values checked below also show that nothing
    // carries over from the section before.
    HostSettings pop = lookup_in(text, Protocol::Pop3, "pop.example.com");
    EXPECT_TRUE(pop.present);
    EXPECT_EQ(pop.password_command, "pass show mail");
    EXPECT_EQ(pop.token_file, "/run/token");
    EXPECT_TRUE(pop.verify);  // defaults stay
    EXPECT_EQ(pop.tls, TlsMode::None);
    EXPECT_EQ(pop.auth, AuthMech::Auto);
    EXPECT_TRUE(pop.charset.empty());  // the platform's default
    EXPECT_EQ(pop.format, MessageFormat::Mime);
    EXPECT_FALSE(pop.format_set);
    EXPECT_TRUE(pop.identity_headers);
}

TEST(SettingsParse, ServerForms) {
    struct Case {
        const char *value;
        const char *server;
        // Port 0 stands for "no port given" and leaves the choice to effective_port. A written
        // port of 0 is refused, as the row "h:0" in ErrorsGiveTheirLine shows, so the two cannot
        // be confused.
        std::uint16_t port;
    } cases[] = {
        {"relay.example.com", "relay.example.com", 0},
        {"relay.example.com:2525", "relay.example.com", 2525},
        {"192.0.2.7:65535", "192.0.2.7", 65535},
        {"[::1]:587", "::1", 587},
        {"[2001:db8::25]", "2001:db8::25", 0},
        {"2001:db8::25", "2001:db8::25", 0},  // a bare IPv6 address has no port
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1", 0},
    };
    // Each value becomes the server line of a small section. Brackets are what make a port
    // possible after an IPv6 address: "[::1]:587" splits into "::1" and 587, while "2001:db8::25"
    // is kept whole, because its last colon could not be told from a port separator.
    for (const Case &c : cases) {
        std::string text = std::string("[smtp h]\nserver = ") + c.value + "\n";
        HostSettings hs = lookup_in(text, Protocol::Smtp, "h");
        EXPECT_EQ(hs.server, c.server) << c.value;
        EXPECT_EQ(hs.port, c.port) << c.value;
    }
}

TEST(SettingsParse, ErrorsGiveTheirLine) {
    struct Case {
        // The control byte row is written as two adjacent literals on purpose. A hex escape takes
        // every hex digit that follows it, so "\x01b" would be the single byte 0x1B instead of
        // byte 1 followed by the letter b.
        const char *text;
        unsigned line;
    } cases[] = {
        {"server = a\n", 1},                                   // a key outside a section
        {"[smtp h]\r\n# c\r\n\r\ncolour = blue\r\n", 4},       // unknown key
        {"[imap h]\n", 1},                                     // unknown section kind
        {"[smtp]\n", 1},                                       // no host
        {"[smtp a b]\n", 1},                                   // host with a blank
        {"[smtp h\n", 1},                                      // no closing bracket
        {"[smtp h] x\n", 1},                                   // text after the section
        {"[smtp h]\njust words\n", 2},                         // no '='
        {"[smtp h]\ntls = ssl\n", 2},
        {"[smtp h]\nverify = maybe\n", 2},
        {"[smtp h]\nauth = cram-md5\n", 2},
        {"[smtp h]\nformat = html\n", 2},
        {"[smtp h]\nidentity_headers = maybe\n", 2},
        {"[smtp h]\nserver =\n", 2},
        {"[smtp h]\nserver = h:0\n", 2},
        {"[smtp h]\nserver = h:65536\n", 2},
        {"[smtp h]\nserver = h:25x\n", 2},
        {"[smtp h]\nserver = h:\n", 2},
        {"[smtp h]\nserver = [::1\n", 2},
        {"[smtp h]\nserver = [::1]25\n", 2},
        {"[smtp h]\nserver = [mail.example.com]:25\n", 2},
        {"[smtp h]\nserver = host name\n", 2},
        {"[smtp h]\nserver = mail:x:y\n", 2},
        {"[smtp h]\nlog =\n", 2},
        {"[smtp h]\ncharset =\n", 2},
        {"[smtp h]\ncharset = utf 8\n", 2},
        {"[smtp h]\ncharset = ../../etc/x\xFC\n", 2},
        {"[smtp h]\nuser = a\nuser = b\n", 3},                // a key twice
        {"[smtp h]\npassword = a\npassword_file = /p\n", 3},  // two sources of one secret
        {"[smtp h]\ntoken_file = /t\ntoken_command = x\n", 3},
        {"[smtp h]\n[pop3 h]\n[SMTP H]\n", 3},                // a host twice
        {"[smtp h]\npassword = a\x01" "b\n", 2},              // a control byte
        {"[smtp h]\nuser = a\rb\n", 2},
    };
    for (const Case &c : cases) {
        Settings settings;
        // The value 99 matches no row, so the check on line also fails if parse reports an error
        // without setting the number.
        unsigned line = 99;
        EXPECT_EQ(cfg::parse(c.text, settings, line), TSKERR_CONFIG) << test::visible(c.text);
        EXPECT_EQ(line, c.line) << test::visible(c.text);
        EXPECT_TRUE(settings.sections.empty());
    }
    // A NUL inside a value.
    const char nul[] = "[smtp h]\npassword = a\0b\n";
    Settings settings;
    unsigned line = 0;
    // The length is passed explicitly, less one for the literal's terminator. A string_view built
    // from the bare pointer would stop at the embedded NUL and hand parse "[smtp h]" and "password
    // = a", which is valid, so the test would no longer reach the case it is for.
    EXPECT_EQ(cfg::parse(std::string_view(nul, sizeof nul - 1), settings, line), TSKERR_CONFIG);
    EXPECT_EQ(line, 2u);
}

TEST(SettingsParse, NamesTheLogSeenBeforeTheError) {
    Settings settings;
    unsigned line = 0;
    std::string log;
    EXPECT_EQ(cfg::parse("[smtp a]\nlog = /one\n[smtp b]\nlog = /two\nbogus = 1\nlog = /three\n",
                         settings, line, &log),
              TSKERR_CONFIG);
    EXPECT_EQ(line, 5u);
    EXPECT_EQ(log, "/two");
    // The string log still holds "/two" from the call above. The empty result shows that parse
    // resets it, so a log path from an earlier parse cannot be taken for one from this text.
    EXPECT_EQ(cfg::parse("[smtp a]\nbogus = 1\nlog = /one\n", settings, line, &log), TSKERR_CONFIG);
    EXPECT_EQ(log, "");
}

TEST(SettingsLookup, HostWithoutRegardToCaseThenStarThenNothing) {
    // The star section stands first in the text, so a lookup that took the first match would
    // answer "fallback.test" for mail.example.com. An exact host has to win wherever its section
    // stands.
    const char *text =
        "[smtp *]\nserver = fallback.test\n"
        "[smtp Mail.Example.COM]\nserver = own.test\n"
        "[pop3 pop.example.com]\nserver = pop.test\n";
    struct Case {
        Protocol protocol;
        const char *host;
        // When present is false, no section applied and server stays empty. The last row shows
        // that a star section counts for its own protocol only: there is no "[pop3 *]", so the
        // smtp fallback does not answer for pop3. An empty host name still finds the star.
        bool present;
        const char *server;
    } cases[] = {
        {Protocol::Smtp, "mail.example.com", true, "own.test"},
        {Protocol::Smtp, "MAIL.EXAMPLE.COM", true, "own.test"},
        {Protocol::Smtp, "mail.example.com.", true, "own.test"},  // the root dot goes
        {Protocol::Smtp, "pop.example.com", true, "fallback.test"},
        {Protocol::Smtp, "", true, "fallback.test"},
        {Protocol::Pop3, "POP.example.com", true, "pop.test"},
        {Protocol::Pop3, "mail.example.com", false, ""},
    };
    for (const Case &c : cases) {
        HostSettings hs = lookup_in(text, c.protocol, c.host);
        EXPECT_EQ(hs.present, c.present) << c.host;
        EXPECT_EQ(hs.server, c.server) << c.host;
    }
}

TEST(SettingsLookup, OneRootDotOfTheHostIsDropped) {
    // The dot is dropped on both sides of the comparison: from the host asked for in the first
    // lookup, from the section's name in the second. Only one goes, so "relay.example.." becomes
    // "relay.example." and matches neither section.
    const char *text = "[smtp relay.example]\nserver = a\n[smtp other.example.]\nserver = b\n";
    EXPECT_EQ(lookup_in(text, Protocol::Smtp, "Relay.Example.").server, "a");
    EXPECT_EQ(lookup_in(text, Protocol::Smtp, "other.example").server, "b");
    EXPECT_FALSE(lookup_in(text, Protocol::Smtp, "relay.example..").present);
}

// The port comes from three rules in order: a port that was set wins; otherwise implicit TLS gives
// 465 for SMTP and 995 for POP3; otherwise the plain ports 25 and 110 apply. StartTls keeps the
// plain port because that connection starts unencrypted and is upgraded later.
TEST(SettingsLookup, EffectivePort) {
    HostSettings hs;
    EXPECT_EQ(hs.effective_port(Protocol::Smtp), 25);
    EXPECT_EQ(hs.effective_port(Protocol::Pop3), 110);
    hs.tls = TlsMode::StartTls;
    EXPECT_EQ(hs.effective_port(Protocol::Smtp), 25);
    hs.tls = TlsMode::Implicit;
    EXPECT_EQ(hs.effective_port(Protocol::Smtp), 465);
    EXPECT_EQ(hs.effective_port(Protocol::Pop3), 995);
    hs.port = 2525;
    EXPECT_EQ(hs.effective_port(Protocol::Pop3), 2525);
}

TEST(SettingsSecret, WipeClearsTheWholeBuffer) {
    // A shortened text still has the old bytes past its end: those go too.
    std::string text(200, 's');
    // Shrinking a string keeps its buffer. Afterwards index 5 holds the terminator and bytes 6 to
    // 199 still hold the old 's', which a wipe going by size() would miss.
    text.resize(5);
    // Pointer and capacity are taken before the wipe, because afterwards the string could no
    // longer tell which memory held the text. The ASSERT on data() below has to pass before the
    // loop: had the buffer been replaced, bytes would point to freed memory.
    const char *bytes = text.data();
    std::size_t capacity = text.capacity();
    cfg::wipe_text(text);
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(text.data(), bytes);  // wiped in place, not moved elsewhere
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_EQ(bytes[i], '\0') << i;

    cfg::Secret secret("hunter2");
    // A copy holds its own text, so moving out of the original later does not touch it. A
    // moved-from Secret must be empty, which is more than the standard promises for a moved-from
    // std::string: it only has to be valid, and may still hold the characters.
    cfg::Secret copy = secret;
    EXPECT_EQ(copy.str(), "hunter2");
    cfg::Secret moved = std::move(secret);
    EXPECT_EQ(moved.str(), "hunter2");
    EXPECT_TRUE(secret.empty());  // NOLINT: the moved-from secret is wiped
}

// ---- the loader ---------------------------------------------------------------------

class SettingsLoader : public ::testing::Test {
protected:
    // The order of these members matters. They are built from top to bottom: the paths come from
    // dir, and home_env needs home. They are destroyed in reverse, so the environment guards end
    // before the folder does.
    TempDir dir;
    std::string home = dir.file("home");
    std::string xdg = dir.file("xdg");
    // The system-wide file is a parameter of load_host_settings, so the tests point it into the
    // temporary folder and need nothing from the machine's own configuration.
    std::string system_file = dir.file("etc.conf");
    // An empty value counts as not set, for this variable and for XDG_CONFIG_HOME alike. Clearing
    // both keeps the settings of whoever runs the tests out of the search; a test that wants one
    // of them sets it again in an inner scope.
    ScopedEnv no_config{"TESSIK32_CONFIG", ""};
    ScopedEnv no_xdg{"XDG_CONFIG_HOME", ""};
    ScopedEnv home_env{"HOME", home};

    // Makes both per-user folder trees but no settings file in them, so a fresh fixture loads with
    // success and nothing present. Each test then writes only the files it is about. Mode 0700
    // matters because the loader also checks who may write to the folders on a file's path.
    void SetUp() override {
        ::mkdir(home.c_str(), 0700);
        ::mkdir((home + "/.config").c_str(), 0700);
        ::mkdir((home + "/.config/tessik32").c_str(), 0700);
        ::mkdir(xdg.c_str(), 0700);
        ::mkdir((xdg + "/tessik32").c_str(), 0700);
    }

    // Writes the file and then sets its mode with chmod, since a mode given at creation is cut by
    // the umask and rewriting an existing file keeps its old mode. The default 0600 is what a
    // settings file with a password needs in order to be accepted.
    static void put(const std::string &path, std::string_view text, mode_t mode = 0600) {
        test::write_file(path, text);
        ::chmod(path.c_str(), mode);
    }
    std::string home_file() const { return home + "/.config/tessik32/tessik32.conf"; }
    std::string xdg_file() const { return xdg + "/tessik32/tessik32.conf"; }

    // Runs the whole load for one host, with environment and files as the test has arranged them.
    // Several tests pass the same hs again and again, which relies on each load replacing what the
    // last one left in it.
    Result load(HostSettings &hs, Protocol protocol = Protocol::Smtp, const char *host = "h") {
        return cfg::load_host_settings(protocol, host, system_file, hs);
    }
};

TEST_F(SettingsLoader, SearchOrder) {
    struct Case {
        // env, xdg_set and xdg_relative control the environment variables; the other three say
        // which files exist. They are independent, so a row can set XDG_CONFIG_HOME without a file
        // there, which is the case where the search goes straight on to the system file.
        bool env, xdg_set, xdg_relative, xdg_file, home_file, system;
        const char *server;  // which file was read; "" for none
    } cases[] = {
        {false, false, false, false, false, false, ""},
        {false, false, false, false, false, true, "system"},
        {false, false, false, false, true, true, "home"},
        {false, true, false, true, true, true, "xdg"},
        {false, true, false, false, true, true, "system"},  // XDG set: ~/.config is not looked at
        {false, true, true, true, true, true, "home"},      // a relative XDG_CONFIG_HOME is ignored
        {true, true, false, true, true, true, "env"},
    };
    for (const Case &c : cases) {
        TempDir run;
        std::string env_file = run.file("named.conf");
        // Every file gives its own name as the server, so hs.server tells which one was read, and
        // an empty server means none was.
        if (c.env) put(env_file, "[smtp h]\nserver = env\n");
        if (c.xdg_file) put(xdg_file(), "[smtp h]\nserver = xdg\n");
        if (c.home_file) put(home_file(), "[smtp h]\nserver = home\n");
        if (c.system) put(system_file, "[smtp h]\nserver = system\n");
        ScopedEnv config("TESSIK32_CONFIG", c.env ? env_file : "");
        // The relative case uses the bare word "xdg" while the file under the real xdg folder does
        // exist. The loader treats the variable as not set and falls back to ~/.config, so that
        // row expects "home" and not "system".
        ScopedEnv xdg_env("XDG_CONFIG_HOME", !c.xdg_set ? "" : c.xdg_relative ? "xdg" : xdg);
        HostSettings hs;
        EXPECT_EQ(load(hs), kOk) << c.server;
        EXPECT_EQ(hs.server, c.server);
        EXPECT_EQ(hs.present, *c.server != '\0');
        // These three paths belong to the fixture and are shared by all rows, so a file left here
        // would be found by the next one. Removing a file that the row did not write fails without
        // harm.
        std::remove(xdg_file().c_str());
        std::remove(home_file().c_str());
        std::remove(system_file.c_str());
    }
}

// A home folder the caller may not search hides the per-user places: they
// hold no settings, and the search goes on (it must not fail every call).
TEST_F(SettingsLoader, HomeThatCannotBeSearchedIsPassedOver) {
    put(system_file, "[smtp h]\nserver = system\n");
    // Both files are good, and the one in home would normally win. A result of "system" therefore
    // shows that home was passed over, and not merely that the search works.
    put(home_file(), "[smtp h]\nserver = home\n");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(system_file.c_str(), 0644);
    // This has to come after the file in home is written: with mode 0, an ordinary user could no
    // longer create anything below the folder.
    ASSERT_EQ(::chmod(home.c_str(), 0), 0);
    // The destructor gives the folder its mode back on every way out of the test, including the
    // early return, a failed ASSERT and the skip. Without it an ordinary user could not clear the
    // temporary folder, since its contents would be out of reach.
    struct Restore {
        std::string path;
        ~Restore() { ::chmod(path.c_str(), 0700); }
    } restore{home};
    // Reports through its return value and makes no gtest check, because it also runs in the
    // forked child, where a failed check would be recorded in the child's memory only. The child
    // passes the answer on as its exit code.
    auto passed_over = [&] {
        HostSettings hs;
        Result rc = cfg::load_host_settings(Protocol::Smtp, "h", system_file, hs);
        return rc == kOk && hs.server == "system";
    };
    // An ordinary account cannot search a folder of mode 0 even as its owner.
    if (::access((home + "/.").c_str(), X_OK) != 0 || ::geteuid() != 0) {
        EXPECT_TRUE(passed_over());
        return;
    }
    // Root (real or in a user namespace) can: the lookup runs in a child
    // that has given up every capability, so the folder's mode holds for it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which runs no destructors. Otherwise its copies of Restore
    // and of the fixture would change the folder's mode and clean up files that the parent is
    // still using.
    if (pid == 0) {
        // Version 3 of the capability interface holds 64 bits in two 32-bit halves, hence the
        // array of two; pid 0 means the calling thread. All-zero sets drop the effective,
        // permitted and inheritable capabilities. The user id stays 0, but without the
        // capabilities to override file permissions the mode bits apply to it like to anyone else.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[2] = {};
        if (::syscall(SYS_capset, &header, none) != 0) ::_exit(3);
        ::_exit(passed_over() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // Exit code 3 means that the capabilities could not be dropped, so nothing was tested and the
    // run is skipped. Code 1 is the real failure: the loader returned an error or read another
    // file.
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot give up capabilities here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SettingsLoader, UnreadableOrMissingNamedFileIsAnError) {
    put(home_file(), "[smtp h]\nserver = home\n");
    HostSettings hs;
    {
        ScopedEnv config("TESSIK32_CONFIG", dir.file("missing.conf"));
        EXPECT_EQ(load(hs), TSKERR_CONFIG);  // asked for, so not passed over
    }
    {
        ScopedEnv config("TESSIK32_CONFIG", dir.path());  // a folder
        EXPECT_EQ(load(hs), TSKERR_CONFIG);
    }
    // The file has to go before a folder can take its name. The missing and the wrong kind differ
    // here: a missing file at a searched place is passed over, but something there that cannot be
    // read as a file stops the search with an error.
    std::remove(home_file().c_str());
    ::mkdir(home_file().c_str(), 0700);
    EXPECT_EQ(load(hs), TSKERR_CONFIG);
    EXPECT_FALSE(hs.present);
}

TEST_F(SettingsLoader, SecretsReadableByOthersAreRefused) {
    struct Case {
        // The refusal depends on what the whole file holds, not on the section asked for: in the
        // "other" row host h has no password, yet the file is refused. Both password and
        // password_file make the file a secret one. A password_command does not, so 0644 is
        // accepted with it.
        const char *text;
        mode_t mode;
        Result expected;
    } cases[] = {
        {"[smtp h]\npassword = pw\n", 0600, kOk},
        {"[smtp h]\npassword = pw\n", 0644, TSKERR_CONFIG_PERMISSIONS},
        {"[smtp h]\npassword = pw\n", 0640, TSKERR_CONFIG_PERMISSIONS},
        {"[smtp h]\npassword = pw\n", 0604, TSKERR_CONFIG_PERMISSIONS},
        {"[smtp other]\npassword = pw\n[smtp h]\n", 0644, TSKERR_CONFIG_PERMISSIONS},
        {"[smtp h]\npassword_file = pw.txt\n", 0644, TSKERR_CONFIG_PERMISSIONS},
        {"[smtp h]\nuser = jo\npassword_command = pass mail\n", 0644, kOk},
        {"[smtp h]\nserver = x\n", 0644, kOk},
    };
    // This file has mode 0600 and passes the check itself, so the refusal in the password_file row
    // can only come from the mode of the settings file.
    put(dir.file("pw.txt"), "from file\n");
    for (const Case &c : cases) {
        put(system_file, c.text, c.mode);
        HostSettings hs;
        EXPECT_EQ(load(hs), c.expected) << c.text << " mode " << std::oct << c.mode;
        // A refusal hands back nothing, not even the harmless keys: present is true exactly in the
        // rows that load.
        EXPECT_EQ(hs.present, c.expected == kOk);
    }
}

TEST_F(SettingsLoader, PasswordFile) {
    put(system_file,
        "[smtp h]\npassword_file = secret.txt\nca_file = ca.pem\nlog = logs/t.log\n"
        "[smtp abs]\npassword_file = " + dir.file("abs.txt") + "\n"
        "[smtp tilde]\npassword_file = ~/pw\n"
        "[smtp gone]\npassword_file = nowhere.txt\n");
    // Only the first line is the password, without its line end, be that CRLF or LF. A file
    // without a line end, as the next one, is taken whole, and an empty one gives an empty
    // password without an error.
    put(dir.file("secret.txt"), "first line\r\nsecond line\n");
    put(dir.file("abs.txt"), "no line end");
    put(home + "/pw", "");

    HostSettings hs;
    ASSERT_EQ(load(hs), kOk);
    EXPECT_EQ(hs.password.str(), "first line");
    // Relative paths are taken from the settings file's folder.
    EXPECT_EQ(hs.password_file, dir.file("secret.txt"));
    // Neither ca.pem nor the logs folder exists, and the load still succeeds. The section has no
    // tls line, so the certificate file is not examined.
    EXPECT_EQ(hs.ca_file, dir.file("ca.pem"));
    EXPECT_EQ(hs.log_path, dir.file("logs/t.log"));

    ASSERT_EQ(load(hs, Protocol::Smtp, "ABS"), kOk);
    EXPECT_EQ(hs.password.str(), "no line end");
    ASSERT_EQ(load(hs, Protocol::Smtp, "tilde"), kOk);
    // The tilde stands for HOME, which the fixture sets to its own home folder. The path handed
    // back is the expanded one, not the text from the settings file.
    EXPECT_EQ(hs.password_file, home + "/pw");
    EXPECT_TRUE(hs.password.empty());
    EXPECT_EQ(load(hs, Protocol::Smtp, "gone"), TSKERR_CONFIG);

    ::chmod(dir.file("secret.txt").c_str(), 0640);
    // The password file is held to the same rule as a settings file with a password: reading by
    // the group is enough to refuse it. Up to here the same file was accepted, so its new mode is
    // the only difference.
    EXPECT_EQ(load(hs), TSKERR_CONFIG_PERMISSIONS);
    EXPECT_TRUE(hs.password.empty());
}

TEST_F(SettingsLoader, SyntaxErrorGoesToTheLogNamedBeforeIt) {
    std::string log = dir.file("t.log");
    // The blank line counts: section 1, log 2, empty 3, verify 4. The log was read before the
    // error, so it can take the message.
    put(system_file, "[smtp h]\nlog = " + log + "\n\nverify = perhaps\n");
    HostSettings hs;
    EXPECT_EQ(load(hs), TSKERR_CONFIG);
    std::string written = test::read_file(log);
    EXPECT_NE(written.find("settings file " + system_file + ": error in line 4"),
              std::string::npos)
        << written;

    std::string later = dir.file("later.log");
    put(system_file, "[smtp h]\nverify = perhaps\nlog = " + later + "\n");
    EXPECT_EQ(load(hs), TSKERR_CONFIG);
    EXPECT_FALSE(test::file_exists(later));
}

// The credential keys read the Windows Credential Manager: elsewhere they are
// an error of their line, and the log and the failure detail name the key.
TEST_F(SettingsLoader, CredentialKeysAreWindowsOnly) {
    for (const char *key : {"password_credential", "token_credential"}) {
        std::string log = dir.file(std::string(key) + ".log");
        put(system_file, "[smtp h]\nlog = " + log + "\nuser = u\n" + key + " = mail/relay\n");
        HostSettings hs;
        EXPECT_EQ(load(hs), TSKERR_CONFIG) << key;
        EXPECT_FALSE(hs.present);
        std::string written = test::read_file(log);
        EXPECT_NE(written.find("settings file " + system_file + ": error in line 4: " + key +
                               " reads the Windows Credential Manager"),
                  std::string::npos)
            << written;
        char text[512];
        // The public message function returns 1 on success, and its text for the code has to
        // include the detail of the load that just failed, which is how a caller of the library
        // learns which key was at fault.
        ASSERT_EQ(TessikFormatMessage(TSKERR_CONFIG, text, sizeof text), 1);
        EXPECT_NE(std::string(text).find(key), std::string::npos) << text;

        Settings settings;
        // This form of parse fills a ParseError with the line and a reason, where the other form
        // gives the line alone.
        cfg::ParseError error;
        EXPECT_EQ(cfg::parse(std::string("[pop3 h]\n") + key + " = t\n", settings, error),
                  TSKERR_CONFIG);
        EXPECT_EQ(error.line, 2u);
        // rfind with a start position of 0 can match only at the very beginning, so this checks
        // that the reason starts with the key.
        EXPECT_EQ(error.reason.rfind(key, 0), 0u) << error.reason;
    }
    // An ordinary error names its key.
    Settings settings;
    cfg::ParseError error;
    EXPECT_EQ(cfg::parse("[smtp h]\ncolour = blue\n", settings, error), TSKERR_CONFIG);
    EXPECT_EQ(error.reason, "unknown key \"colour\"");
}

TEST_F(SettingsLoader, PermissionRefusalIsLoggedWithoutTheSecret) {
    std::string log = dir.file("t.log");
    // Mode 0644 lets others read the file but not change it, so the log it names can still be used
    // to report the refusal. That differs from a file others may write to, where even the log path
    // is ignored. The password stands before the log line, so it has been read by then and must
    // still not show up in the message.
    put(system_file, "[smtp h]\npassword = TopSecret\nlog = " + log + "\n", 0644);
    HostSettings hs;
    EXPECT_EQ(load(hs), TSKERR_CONFIG_PERMISSIONS);
    std::string written = test::read_file(log);
    EXPECT_NE(written.find("others may read it"), std::string::npos) << written;
    EXPECT_EQ(written.find("TopSecret"), std::string::npos);
}

// Who may change the settings: the file and each folder on its resolved path.
// The files the settings name are held to the same rule. Rows that change
// owners need root.
TEST_F(SettingsLoader, FilesOthersMayChangeAreRefusedWithTheirPath) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set the owners of the files";
    // The rows with another owner need root outside a user namespace.
    const bool give_away = test::can_give_files_away();
    constexpr uid_t kOther = 65534;
    // A row sets the mode and owner of the settings file and of its folder. A file of another
    // owner is refused even at 0600, since its owner can change it. For a folder, group write is
    // accepted when root owns it and refused when another user does. The sticky bit makes 0777
    // acceptable because it keeps users from renaming or removing files that are not theirs.
    struct Case {
        const char *what;
        mode_t folder_mode;
        uid_t folder_owner;
        mode_t file_mode;
        uid_t file_owner;
        Result expected;
        const char *named;  // "folder" or "file": what the detail must name
    };
    const Case cases[] = {
        {"owner only", 0700, 0, 0600, 0, kOk, ""},
        {"readable by all", 0755, 0, 0644, 0, kOk, ""},
        {"writable by the group", 0700, 0, 0620, 0, TSKERR_CONFIG_PERMISSIONS, "file"},
        {"chmod 666", 0700, 0, 0666, 0, TSKERR_CONFIG_PERMISSIONS, "file"},
        {"writable by others", 0700, 0, 0602, 0, TSKERR_CONFIG_PERMISSIONS, "file"},
        {"owned by another user", 0755, 0, 0600, kOther, TSKERR_CONFIG_PERMISSIONS, "file"},
        {"folder 0777", 0777, 0, 0600, 0, TSKERR_CONFIG_PERMISSIONS, "folder"},
        {"folder 0777 with the sticky bit", 01777, 0, 0600, 0, kOk, ""},
        {"folder 0757 of another user", 0757, kOther, 0600, 0, TSKERR_CONFIG_PERMISSIONS, "folder"},
        {"folder 0775 of another user", 0775, kOther, 0600, 0, TSKERR_CONFIG_PERMISSIONS, "folder"},
        {"folder 0775 of root", 0775, 0, 0600, 0, kOk, ""},
        {"folder 0755 of another user", 0755, kOther, 0600, 0, kOk, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if ((c.file_owner != 0 || c.folder_owner != 0) && !give_away) {
            std::printf("row \"%s\" left out: no other user to give the file to here\n", c.what);
            continue;
        }
        const std::string folder = dir.file("conf.d"), file = folder + "/tessik32.conf";
        // The folder starts out as 0700 and gets its real mode from the chmod below, because
        // mkdir's mode is cut by the umask: with 022, a folder asked for as 0777 would come out as
        // 0755 and the row would test something else.
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        put(file, "[smtp h]\nserver = there\n", c.file_mode);
        ASSERT_EQ(::chown(file.c_str(), c.file_owner, 0), 0);
        ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, 0), 0);
        ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
        ScopedEnv config("TESSIK32_CONFIG", file);
        HostSettings hs;
        // The detail text outlives the call that set it. Clearing it ensures that what is found
        // below was written by this load and not by an earlier row.
        tsk::detail::clear();
        EXPECT_EQ(load(hs), c.expected);
        EXPECT_EQ(hs.present, c.expected == kOk);
        const std::string detail(tsk::detail::get(TSKERR_CONFIG_PERMISSIONS));
        if (c.expected != kOk) {
            // The colon is part of what is searched for. The folder's path is the beginning of the
            // file's path, so without it a message naming the file would also count as naming the
            // folder.
            EXPECT_NE(detail.find(std::string(c.named) == "file" ? file + ":" : folder + ":"),
                      std::string::npos)
                << detail;
        }
        // The file goes first because rmdir only removes an empty folder, and the next row's mkdir
        // fails if the folder is still there.
        std::remove(file.c_str());
        ::rmdir(folder.c_str());
    }
}

TEST_F(SettingsLoader, NamedFilesOthersMayChangeAreRefusedAndLogged) {
    const std::string log = dir.file("t.log");
    const std::string open_folder = dir.file("open");
    ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
    ::chmod(open_folder.c_str(), 0777);
    put(dir.file("pw.txt"), "pw\n", 0600);
    put(dir.file("pw666.txt"), "pw\n", 0666);
    put(dir.file("token.txt"), "tok\n", 0622);
    put(dir.file("ca.pem"), "-----BEGIN CERTIFICATE-----\n", 0644);
    // This certificate file has the same mode as the accepted one in dir. The only difference is
    // its folder, which everyone may write to, and that is why the row expects the folder to be
    // named.
    put(open_folder + "/ca.pem", "-----BEGIN CERTIFICATE-----\n", 0644);
    struct Case {
        const char *what;
        std::string keys;
        Result expected;
        std::string named;
    };
    const Case cases[] = {
        {"password file of the owner", "password_file = pw.txt\n", kOk, ""},
        {"password file of mode 0666", "password_file = pw666.txt\n", TSKERR_CONFIG_PERMISSIONS,
         dir.file("pw666.txt")},
        {"token file writable by others", "auth = xoauth2\nuser = u\ntoken_file = token.txt\n",
         TSKERR_CONFIG_PERMISSIONS, dir.file("token.txt")},
        {"ca_file in its own folder", "tls = starttls\nca_file = ca.pem\n", kOk, ""},
        {"ca_file in a folder of 0777", "tls = starttls\nca_file = open/ca.pem\n",
         TSKERR_CONFIG_PERMISSIONS, open_folder},
        {"ca_file unused without TLS", "ca_file = open/ca.pem\n", kOk, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The log is removed before each row, so a path found in it can only come from this row's
        // load.
        std::remove(log.c_str());
        // The settings file itself has mode 0600 and passes, so its log is used, and the refusal
        // of a file it names is written there. The log line comes before the keys under test.
        put(system_file, "[smtp h]\nlog = " + log + "\n" + c.keys);
        HostSettings hs;
        tsk::detail::clear();
        EXPECT_EQ(load(hs), c.expected);
        if (c.expected == kOk) continue;
        EXPECT_NE(std::string(tsk::detail::get(c.expected)).find(c.named), std::string::npos)
            << tsk::detail::get(c.expected);
        const std::string written = test::file_exists(log) ? test::read_file(log) : "";
        EXPECT_NE(written.find(c.named), std::string::npos) << written;
        EXPECT_NE(written.find("refused"), std::string::npos) << written;
    }
}

// A file that others may change is not used at all: not even the log it names.
TEST_F(SettingsLoader, RefusedSettingsFileWritesNoLog) {
    const std::string log = dir.file("chosen.log");
    // There is no password in this file, so the mode 0666 at the end of the call is the sole
    // ground for refusal: others may write to it. If the file were used all the same, the log
    // would exist afterwards and the command would be in hs.
    put(system_file, "[smtp h]\nlog = " + log + "\ntoken_command = touch " + dir.file("ran") +
                         "\n", 0666);
    HostSettings hs;
    EXPECT_EQ(load(hs), TSKERR_CONFIG_PERMISSIONS);
    EXPECT_FALSE(test::file_exists(log));
    EXPECT_TRUE(hs.token_command.empty());
}

// Files of other kinds at the named places are refused at once: a pipe
// without a writer, a device, a folder.
TEST_F(SettingsLoader, OnlyRegularFilesAreRead) {
    const std::string fifo = dir.file("fifo");
    // A plain open of a pipe for reading waits until someone opens it for writing, and nobody does
    // here. The two devices fail differently if read: /dev/zero has no end, and /dev/null looks
    // like an empty file and would pass as one without settings.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    put(dir.file("ok.conf"), "[smtp h]\nserver = x\n");
    struct Case {
        std::string settings;  // TESSIK32_CONFIG
        std::string keys;      // appended to a good file when settings is empty
        Result expected;
    };
    const Case cases[] = {
        {fifo, "", TSKERR_CONFIG},
        {"/dev/zero", "", TSKERR_CONFIG},
        {"/dev/null", "", TSKERR_CONFIG},
        {"", "password_file = " + fifo + "\n", TSKERR_CONFIG},
        {"", "password_file = /dev/zero\n", TSKERR_CONFIG},
        {"", "auth = xoauth2\nuser = u\ntoken_file = " + fifo + "\n", TSKERR_CONFIG},
        {"", "tls = implicit\nca_file = " + fifo + "\n", TSKERR_CONFIG},
        {"", "tls = implicit\nca_file = " + dir.path() + "\n", TSKERR_CONFIG},
    };
    for (const Case &c : cases) {
        std::string path = c.settings;
        // An empty settings field means that the row tests a file named inside a good settings
        // file, so one is written with the row's keys. The ca_file rows need "tls = implicit"
        // because the certificate file is examined only when TLS is in use.
        if (path.empty()) {
            path = dir.file("named.conf");
            put(path, "[smtp h]\n" + c.keys);
        }
        SCOPED_TRACE(path + " " + c.keys);
        ScopedEnv config("TESSIK32_CONFIG", path);
        HostSettings hs;
        std::string detail;  // kept per thread: taken on the thread that loads
        // The time limit turns a load that hangs on the pipe or reads a device without end into a
        // failed check instead of a test run that does not finish.
        Result rc = test::bounded(std::chrono::seconds(5), [&] {
            Result r = load(hs);
            detail = tsk::detail::get(TSKERR_CONFIG);
            return r;
        });
        EXPECT_EQ(rc, c.expected);
        EXPECT_NE(detail.find("not a regular file"), std::string::npos) << detail;
    }
}

// Out of file handles is the system's condition, not a settings error.
TEST_F(SettingsLoader, OutOfHandlesGivesTheResourceCode) {
    put(system_file, "[smtp h]\nserver = x\n");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The limit and the used-up handles would stay with the process, so all of this happens in a
    // child. Its exit code is 0 for the expected result, 1 for another and 2 if the limit could
    // not be set.
    if (pid == 0) {
        struct rlimit few {32, 32};
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) ::_exit(2);
        // Duplicates standard input until the limit of 32 is reached. After that no descriptor is
        // free, and the loader's first attempt to open a file fails for that reason, although the
        // settings file is there and in order.
        while (::dup(0) >= 0) {
        }
        HostSettings hs;
        Result rc = cfg::load_host_settings(Protocol::Smtp, "h", system_file, hs);
        ::_exit(rc == 4 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The log is never reached through a final symbolic link, is made 0600, and
// an existing one that others may read or write, or of another kind, is
// refused: by the loader (990007, path named) and by the opener itself.
TEST_F(SettingsLoader, LogMustBeTheOwnersRegularFile) {
    const std::string target = dir.file("victim"), link = dir.file("link.log");
    // The target has mode 0600 and the right owner, so it would be accepted as a log by its own
    // name. The refusal in the link row comes from the link alone.
    put(target, "precious\n", 0600);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string wide = dir.file("wide.log"), fifo = dir.file("fifo.log");
    put(wide, "", 0644);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string owner_only = dir.file("own.log");
    put(owner_only, "", 0600);
    struct Case {
        std::string log;
        Result expected;
        const char *reason;
    };
    const Case cases[] = {
        {link, TSKERR_CONFIG_PERMISSIONS, "symbolic link"},
        {wide, TSKERR_CONFIG_PERMISSIONS, "group or others"},
        {fifo, TSKERR_CONFIG_PERMISSIONS, "not a regular file"},
        {dir.path(), TSKERR_CONFIG_PERMISSIONS, "not a regular file"},
        {owner_only, kOk, ""},
        {dir.file("new.log"), kOk, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        put(system_file, "[smtp h]\nlog = " + c.log + "\n");
        HostSettings hs;
        tsk::detail::clear();
        EXPECT_EQ(load(hs), c.expected);
        if (c.expected != kOk) {
            const std::string detail(tsk::detail::get(c.expected));
            EXPECT_NE(detail.find(c.log), std::string::npos) << detail;
            EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
        }
        // The opener refuses the same files on its own (a log swapped after
        // the check), and does not wait on a pipe.
        cfg::Transcript log;
        // The opener is called even when the loader has refused the log, because it must reach the
        // same verdict on its own. Opening a pipe for writing waits for a reader, and the time
        // limit catches that.
        Result opened = test::bounded(std::chrono::seconds(5), [&] { return log.open(c.log); });
        EXPECT_EQ(opened == kOk, c.expected == kOk) << opened;
        // The note is written after a refused open as well. The checks after the loop then show
        // that the link's target and the wide log did not change, so a Transcript that failed to
        // open drops its lines.
        log.note("a line");
    }
    EXPECT_EQ(test::read_file(target), "precious\n");
    EXPECT_EQ(test::read_file(wide), "");
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new.log").c_str(), &st), 0);
    // The mask removes the file type bits from st_mode and leaves the permissions. No row sets a
    // mode for new.log, so 0600 is what the log code itself gave it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(test::read_file(dir.file("new.log")).find("a line"), std::string::npos);
}

// ---- hosts with raised rights ------------------------------------------------------

// Runs the settings probe at exe as uid (when not -1) with env, returns its
// standard output.
std::string run_probe(const std::string &exe, uid_t uid, const std::vector<std::string> &args,
                      const std::vector<std::string> &env) {
    int out[2];
    // Failures come back as text or as missing output, not as a code: the child's exit codes 126
    // and 127 leave the output empty, which then fails the caller's comparison and is printed
    // there.
    if (::pipe(out) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // The order is needed: supplementary groups and group id go first, because after setuid to
        // an ordinary account the process may no longer change them and would keep root's groups.
        // If any step fails, the probe is not started at all.
        if (uid != static_cast<uid_t>(-1) &&
            (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        // The arrays hold pointers into exe, args and env, which stay alive until execve copies
        // them. Both lists end with a null pointer, as execve requires. The environment consists
        // of env alone; nothing of the test's own environment is passed on.
        std::vector<char *> argv{const_cast<char *>(exe.c_str())}, envp;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
        argv.push_back(nullptr);
        envp.push_back(nullptr);
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    // Reads until the pipe reports its end, which happens only when every write end is closed;
    // that is why the parent closed its own copy first. Waiting for the child comes after the
    // reading, since a child blocked on a full pipe would not exit.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// A setuid or setgid host reads no environment variable and searches the
// system-wide file alone; it runs a helper command only from a file root owns.
// The caller is an unprivileged account (nobody) for the setuid-root copy, and
// root for a copy setuid to nobody.
TEST(SettingsPrivileged, RaisedRightsIgnoreTheCallersEnvironmentAndFiles) {
    if (!test::can_give_files_away())
        GTEST_SKIP() << "needs root outside a user namespace to make setuid copies and switch users";
    constexpr uid_t kNobody = 65534;
    TempDir dir;
    // On a file system mounted nosuid the kernel ignores the setuid and setgid bits, so the copies
    // would run with ordinary rights and the rows would test nothing.
    struct statvfs fs {};
    if (::statvfs(dir.path().c_str(), &fs) == 0 && (fs.f_flag & ST_NOSUID) != 0)
        GTEST_SKIP() << dir.path() << " is mounted nosuid: the setuid bit would not count";
    // The probe runs as nobody in several rows and has to pass through this folder to reach the
    // copies and the settings files.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Makes a copy of the probe with the given owner and mode. The owner's number serves as the
    // group as well, so the setgid copy belongs to group 0.
    auto copy = [&](const char *name, uid_t owner, mode_t mode) {
        const std::string path = dir.file(name);
        test::write_file(path, test::read_file(TSK_SETTINGS_PROBE));
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);  // after chown, which drops the bits
        return path;
    };
    const std::string suid_root = copy("suid-root", 0, 04755);
    const std::string sgid_root = copy("sgid-root", 0, 02755);
    // Started by root, this copy has real user 0 and effective user 65534. It covers raised rights
    // as a difference between the two ids, not as being root.
    const std::string suid_nobody = copy("suid-nobody", kNobody, 04755);

    // What the caller controls: a home with a settings file that asks for
    // root's password file and a log of root's.
    const std::string home = dir.file("home"), secret = dir.file("root-secret");
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((home + "/.config/tessik32").c_str(), 0755), 0);
    test::write_file(secret, "root-only\n");
    ::chmod(secret.c_str(), 0600);
    const std::string user_conf = home + "/.config/tessik32/tessik32.conf";
    test::write_file(user_conf, "[smtp h]\nserver = user\npassword_file = " + secret + "\n");
    // The home tree and its settings file are given to nobody, so they pass as the caller's own.
    // The password file they name stays with root at 0600.
    for (const std::string &p : {home, home + "/.config", home + "/.config/tessik32", user_conf})
        ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0);
    ::chmod(user_conf.c_str(), 0600);
    // All three variables lead to the same file of the caller's, so whichever one a raised program
    // still followed would show up as "server=user" or as a failure on the password file.
    const std::vector<std::string> env = {"TESSIK32_CONFIG=" + user_conf, "HOME=" + home,
                                          "XDG_CONFIG_HOME=" + home + "/.config"};

    const std::string root_system = dir.file("root.conf"), nobody_system = dir.file("nobody.conf");
    test::write_file(root_system, "[smtp h]\nserver = system\ntoken_command = echo t\n");
    ::chmod(root_system.c_str(), 0644);
    // The text is the same as in root's file. The last two rows differ only in which of the two
    // files they pass, so the refusal comes from who owns the file that names the command. It
    // holds no password, which lets root's copy be 0644 and readable by nobody.
    test::write_file(nobody_system, "[smtp h]\nserver = system\ntoken_command = echo t\n");
    ASSERT_EQ(::chown(nobody_system.c_str(), kNobody, kNobody), 0);
    ::chmod(nobody_system.c_str(), 0600);
    const std::string none = dir.file("missing.conf");

    struct Case {
        const char *what;
        std::string exe;
        // The value -1 tells run_probe to leave the user as it is, so those rows are started by
        // root.
        uid_t caller;
        std::string system_file;
        // Compared as the beginning of the output. The failing rows stop after "present=0", and
        // the others run to the end of the line, so that an unexpected password, log or command is
        // noticed.
        std::string want;
    };
    const Case cases[] = {
        // The control: a plain program follows the caller's file, whose
        // password file the caller may not read.
        {"the caller's environment as a plain program", TSK_SETTINGS_PROBE, kNobody, none,
         "result=990006 present=0"},
        {"setuid root: no environment, no home", suid_root, kNobody, none,
         "result=0 present=0 server= port=25 password= log= command=\n"},
        {"setgid root: no environment, no home", sgid_root, kNobody, none,
         "result=0 present=0 server= port=25 password= log= command=\n"},
        {"setuid root: the system file and its command", suid_root, kNobody, root_system,
         "result=0 present=1 server=system port=25 password= log= command=echo t\n"},
        {"setuid to another user: no command from a file root does not own", suid_nobody,
         static_cast<uid_t>(-1), nobody_system, "result=990007 present=0"},
        {"setuid to another user: root's file may name a command", suid_nobody,
         static_cast<uid_t>(-1), root_system,
         "result=0 present=1 server=system port=25 password= log= command=echo t\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = run_probe(c.exe, c.caller, {"load", "smtp", "h", c.system_file}, env);
        EXPECT_EQ(out.rfind(c.want, 0), 0u) << out;
    }
}

}  // namespace
}  // namespace tsk

namespace tsk {
namespace {

// Overrides stay in force between calls until they are replaced, so a test that left them set
// would change every later load in the process. The destructor clears them on the early return of
// a failed ASSERT too.
struct ClearOverrides {
    ~ClearOverrides() { (void)cfg::set_overrides({}); }
};

// The tool's options arrive as override keys: they win over the section for
// the same host, make a section of their own where there is none, replace
// every other source of a secret they name, and are checked as a file's
// lines are.
TEST_F(SettingsLoader, OverridesWinOverTheSection) {
    ClearOverrides clear;
    put(system_file, "[smtp h]\nserver = relay.example:2525\ntls = implicit\nuser = file-user\n"
                     "password_file = pw.txt\nclassic = yes\n");
    put(dir.file("pw.txt"), "from-file\n");
    // The three options meet keys that the file also sets. tls and classic replace the file's
    // values, and password displaces password_file, although the two together in one section would
    // be an error. The keys not named here, server with its port and user, still come from the
    // file.
    ASSERT_EQ(cfg::set_overrides("tls = starttls\npassword = from-option\nclassic = no\n"), kOk);
    HostSettings hs;
    ASSERT_EQ(load(hs), kOk);
    EXPECT_TRUE(hs.present);
    EXPECT_EQ(hs.server, "relay.example");
    EXPECT_EQ(hs.port, 2525);
    EXPECT_EQ(hs.tls, TlsMode::StartTls);
    EXPECT_EQ(hs.user, "file-user");
    EXPECT_EQ(hs.password.str(), "from-option");
    EXPECT_TRUE(hs.password_file.empty());
    EXPECT_FALSE(hs.classic);

    // No section for the host: the options are one.
    ASSERT_EQ(load(hs, Protocol::Smtp, "other"), kOk);
    // Host "other" has no section in the file, so present is true only because of the options. The
    // empty server shows that the section for h lends it nothing.
    EXPECT_TRUE(hs.present);
    EXPECT_EQ(hs.tls, TlsMode::StartTls);
    EXPECT_TRUE(hs.server.empty());

    // Cleared: the file alone again.
    ASSERT_EQ(cfg::set_overrides({}), kOk);
    ASSERT_EQ(load(hs, Protocol::Smtp, "other"), kOk);
    EXPECT_FALSE(hs.present);
    ASSERT_EQ(load(hs), kOk);
    // The password from the file is back, so the options had only covered the section and not
    // altered it.
    EXPECT_EQ(hs.password.str(), "from-file");
}

TEST_F(SettingsLoader, OverridesAreCheckedLikeTheFile) {
    ClearOverrides clear;
    // The second row has a good line before the bad one. The reasons are searched for as part of
    // the detail text and name the key, and for a bad value mostly the value too, just as for a
    // settings file.
    struct Case {
        const char *lines;
        const char *reason;
    } cases[] = {
        {"tls = startls\n", "bad value for \"tls\": \"startls\""},
        {"tls = none\nport = 25\n", "unknown key \"port\""},
        {"server = [::1\n", "bad value for \"server\""},
        {"timeout = 121\n", "bad value for \"timeout\": \"121\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(cfg::set_overrides(c.lines), TSKERR_CONFIG) << c.lines;
        EXPECT_NE(std::string(detail::get(TSKERR_CONFIG)).find(c.reason), std::string::npos)
            << c.lines << ": " << detail::get(TSKERR_CONFIG);
    }
    HostSettings hs;
    // No settings file exists in this test, so only left-over options could make present true. The
    // good "tls = none" line of the second row must therefore have been dropped together with the
    // bad line after it.
    ASSERT_EQ(load(hs), kOk);
    EXPECT_FALSE(hs.present);  // a refused set leaves none
}

}  // namespace
}  // namespace tsk
