/*
 * Builds Date: and Message-ID: values and finds the host name they need. The two formatting
 * functions depend on nothing but their arguments, while the variants for the present moment fetch
 * clock, zone offset and random bytes from the platform and pass them on. Date arithmetic is done
 * here on 64-bit day counts, so neither the C library's calendar nor the locale plays a part.
 */
#include "smtp/header_fields.h"

#include <array>
#include <cstdio>

#include "platform/platform.h"

namespace tsk {

namespace {

// Starts with Thursday because day 0, 1970-01-01, was one; HeaderDate indexes it by the day count
// modulo 7.
constexpr const char *kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
constexpr const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds down where C++ division rounds toward zero: one second before 1970 has to be day -1 with
// 86399 seconds, not day 0 with a negative rest.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Civil date of a day count since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t &y, unsigned &m, unsigned &d) {
    // Moves day 0 to 1 March of year 0, so that a leap day comes last in its year. For z = 0 this
    // gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1 January 1970.
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March, so 10 and 11 are January and February, which belong to the next civil
    // year.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

bool id_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '.';
}

}  // namespace

std::string HeaderDate(std::int64_t unix_seconds, int offset_minutes) {
    // Also keeps the zone's hours to two digits, 23 at most.
    if (offset_minutes <= -24 * 60 || offset_minutes >= 24 * 60) offset_minutes = 0;
    const std::int64_t local = unix_seconds + std::int64_t{offset_minutes} * 60;
    const std::int64_t days = floor_div(local, 86400);
    const auto secs = static_cast<unsigned>(local - days * 86400);
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    // The floor keeps the index within 0 to 6 before 1970 too: day -1 gives 6, "Wed".
    const auto weekday = static_cast<unsigned>(days - floor_div(days, 7) * 7);
    const unsigned zone = static_cast<unsigned>(offset_minutes < 0 ? -offset_minutes : offset_minutes);
    char out[64];
    std::snprintf(out, sizeof out, "%s, %u %s %lld %02u:%02u:%02u %c%02u%02u", kDays[weekday], day,
                  kMonths[month - 1], static_cast<long long>(year), secs / 3600, secs / 60 % 60,
                  secs % 60, offset_minutes < 0 ? '-' : '+', zone / 60, zone % 60);
    return out;
}

std::string HeaderMessageId(std::span<const std::uint8_t> random, std::int64_t unix_seconds,
                            std::string_view host) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "<";
    for (std::uint8_t b : random) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    id += '.';
    id += std::to_string(unix_seconds);
    id += '@';
    // Dots at either end are trimmed after the filtering, since dropping a character can expose
    // one: "_.relay." becomes "relay".
    std::string name;
    for (char c : host)
        if (id_char(c)) name += c;
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    while (!name.empty() && name.back() == '.') name.pop_back();
    id += name.empty() ? std::string("localhost") : name;
    id += '>';
    return id;
}

std::string MachineFullName() {
    char host[256] = {};
    if (plat::local_host_name(host, sizeof host) != kOk || host[0] == '\0') return "localhost";
    char official[256] = {};
    char dotted[16] = {};
    if (plat::lookup_official(host, official, sizeof official, dotted) == kOk && official[0] != '\0')
        return official;
    return host;
}

std::string HeaderDateNow() {
    std::int64_t now = 0;
    int offset = 0;
    plat::clock_now(now, offset);
    return HeaderDate(now, offset);
}

std::string HeaderMessageIdNow(std::string_view full_name) {
    std::int64_t now = 0;
    int offset = 0;
    plat::clock_now(now, offset);
    std::array<std::uint8_t, 12> random{};
    if (plat::random_bytes(random.data(), random.size()) != kOk) {
        // No system randomness: the monotonic clock still tells two ids of
        // this machine apart.
        std::uint64_t t = plat::monotonic_ms();
        // The low byte goes first; the clock fills eight bytes and the last four become zero.
        for (std::uint8_t &b : random) {
            b = static_cast<std::uint8_t>(t);
            t >>= 8;
        }
    }
    return HeaderMessageId(random, now, full_name);
}

}  // namespace tsk
