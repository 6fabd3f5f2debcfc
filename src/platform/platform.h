// The one place that touches the operating system. Every operation returns a
// result code: 0 on success, otherwise a Windows error code (files, memory)
// or a Windows Sockets code (names, sockets). The POSIX backend maps errno and
// resolver errors onto the same numbers, so callers see one code space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "frame/result_codes.h"
#include "platform/tls.h"

namespace tsk::plat {

// ---- socket layer start and stop (once per load) ----------------------------
Result socket_layer_start();  // WSAStartup(1.1) on Windows; nothing to do on POSIX
void socket_layer_stop();

// ---- thread's last error -----------------------------------------------------
// Windows: SetLastError. POSIX: errno, set to the errno that the Windows code
// maps back to (160, bad arguments, becomes EINVAL).
void set_last_error(Result windows_code);

// ---- zero-filled working buffers ---------------------------------------------
class Buffer {
public:
    Buffer() = default;
    ~Buffer();
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    Buffer &operator=(Buffer &&other) noexcept {
        if (this != &other) {
            release();
            data_ = other.data_;
            size_ = other.size_;
            other.data_ = nullptr;
            other.size_ = 0;
        }
        return *this;
    }

    char *data() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }
    void release();

private:
    friend Result alloc_zeroed(std::size_t size, Buffer &out);
    friend Result alloc_uninit(std::size_t size, Buffer &out);
    char *data_ = nullptr;
    std::size_t size_ = 0;
};

// Takes size zero-filled bytes into out; on failure the system's error (8).
Result alloc_zeroed(std::size_t size, Buffer &out);
// As alloc_zeroed, for buffers that are written before they are read: the
// bytes are left as the allocator gives them.
Result alloc_uninit(std::size_t size, Buffer &out);

// ---- files -------------------------------------------------------------------
class File {
public:
    File() = default;
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    File(File &&other) noexcept
        : handle_(other.handle_), wait_ms_(other.wait_ms_), unnamed_(other.unnamed_) {
        other.handle_ = kNone;
    }
    File &operator=(File &&other) noexcept {
        if (this != &other) {
            (void)close(*this);
            handle_ = other.handle_;
            wait_ms_ = other.wait_ms_;
            unnamed_ = other.unnamed_;
            other.handle_ = kNone;
        }
        return *this;
    }

    bool is_open() const;
    std::intptr_t native() const { return handle_; }

private:
    friend Result open_read(const char *path, File &out);
    friend Result create_always(const char *path, File &out);
    friend Result open_direct_output(const char *path, std::uint32_t wait_ms, File &out);
    friend Result write_all(File &file, const void *data, std::size_t n);
    friend Result put_in_place(File &file, const char *temp, const char *target, bool sync_folder);
    friend Result close(File &file);
    friend Result create_beside(const char *beside, char *out, std::size_t cap, File &file);
    friend Result temp_file_open(const char *folder, const char *prefix, char *out,
                                 std::size_t cap, File &file);
    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
    std::uint32_t wait_ms_ = 0;  // a pipe or device: longest wait without progress
    bool unnamed_ = false;       // made without a name; put_in_place links it
};

// Opens an existing regular file for reading, others may read it too (2
// missing file, 3 missing folder, 5 no access, a folder, or anything that
// is not a regular file: a pipe or device would hold the call or never end).
// The kind is checked on the open handle, which never waits to open.
Result open_read(const char *path, File &out);
// Creates a file for writing, or empties an existing one.
Result create_always(const char *path, File &out);
// Opens a pipe or device for writing without waiting for a reader (233 at
// once when a pipe has none). Each write then waits at most wait_ms without
// progress (1460 after it).
Result open_direct_output(const char *path, std::uint32_t wait_ms, File &out);
// Reads up to cap bytes; got 0 with result 0 is the end of the file.
Result read(File &file, void *buffer, std::size_t cap, std::size_t &got);
// Writes all n bytes or fails (112 when the disk is full, 223 past the
// process's file size limit, 109 for a pipe without a reader). Never raises
// a signal in the host.
Result write_all(File &file, const void *data, std::size_t n);
// Gets the file's data onto the storage device.
Result sync(File &file);
// Closes the file and reports a failure to get its data out. Safe on a closed file.
Result close(File &file);
Result remove_file(const char *path);

// ---- temporary files ---------------------------------------------------------
// The system's temporary folder with its trailing separator; an empty text
// when the system names none.
void temp_folder(char *out, std::size_t cap);
// Creates a fresh empty file named prefix + a unique part in folder and writes
// its full path to out (cap >= 261). Never reuses an existing file.
Result temp_file(const char *folder, const char *prefix, char *out, std::size_t cap);
// Fallback folder when temp_folder names none.
const char *fallback_temp_folder();

// An encoded copy: as temp_file, but the file stays open for reading and
// writing, and it disappears when the handle is closed or the process ends,
// however it ends. The name is only for the record: nothing opens it again.
Result temp_file_open(const char *folder, const char *prefix, char *out, std::size_t cap,
                      File &file);
// Moves the file's position back to its start.
Result rewind(File &file);

// ---- putting a new file in place ---------------------------------------------
// What an output path names.
enum class PathKind { Missing, Regular, Other };
// Looks at path, following symbolic links, and changes nothing. Missing or
// Regular: target gets the path a write reaches (the file a link names).
// Other: a device or pipe, to be written straight into. A folder there, a
// folder missing on the way or a file that may not be written give their
// codes (5, 3, 5).
Result inspect_output(const char *path, char *target, std::size_t cap, PathKind &kind);
// Creates a new empty file in the folder of beside, open for writing. Where
// the system allows it the file has no name until put_in_place (out is then
// empty), so a process that is killed leaves nothing; elsewhere it gets a
// unique name (TSK...), written to out (cap >= 261). A file already at
// beside lends the new one its permissions, and its owner where the caller
// may give it.
Result create_beside(const char *beside, char *out, std::size_t cap, File &file);
// Puts the file made by create_beside (temp: the name it got, or empty) in
// the place of target in one step, replacing a file there, and closes it.
// sync_folder: the folder's entry is then synced too. A failure before the
// move leaves the target as it was and no new name behind.
Result put_in_place(File &file, const char *temp, const char *target, bool sync_folder);

// ---- connections ---------------------------------------------------------------
// A connected stream socket and what the library keeps with it: the receive
// time-out, a read-ahead buffer of bytes received but not used yet, and,
// after start_tls, the TLS session that every send and receive then passes.
// The socket is non-blocking; every wait is bounded (wait_socket).
//
// Time-outs: a send fails with 10060 when it makes no progress for the
// receive time-out; recv_some, recv_peek and recv_view each wait at most the
// receive time-out; a reader of one reply sets its deadline once with
// reply_deadline and passes it to fill, so a server that drips cannot keep
// a reply open past it.
class Socket {
public:
    // Bytes the read-ahead buffer holds: enough for large receives of message data.
    static constexpr std::size_t kReadAhead = 65536;

    Socket() = default;
    ~Socket();
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    Socket(Socket &&other) noexcept { take(other); }
    Socket &operator=(Socket &&other) noexcept {
        if (this != &other) {
            close();
            take(other);
        }
        return *this;
    }

    bool is_open() const;
    // Sends close_notify first when TLS is on (best effort), then closes.
    void close();
    std::intptr_t native() const { return handle_; }
    std::uint32_t recv_timeout_ms() const { return recv_timeout_ms_; }
    bool tls_active() const { return tls_ != nullptr; }

    // Bytes received and not used yet, and taking n of them as used.
    const char *pending_data() const { return ahead_.get() + ahead_begin_; }
    std::size_t pending_size() const { return ahead_end_ - ahead_begin_; }
    void consume(std::size_t n) {
        ahead_begin_ += n < pending_size() ? n : pending_size();
        if (ahead_begin_ == ahead_end_) ahead_begin_ = ahead_end_ = 0;
    }

    // For the backends: takes a connected non-blocking native socket and
    // makes the read-ahead buffer (8, and the socket closed, without memory).
    Result adopt(std::intptr_t handle, std::uint32_t recv_timeout_ms);

private:
    friend Result fill(Socket &, std::uint64_t, std::size_t &);
    friend Result start_tls(Socket &, const tls::Options &);
    friend Result send_all(Socket &, const void *, std::size_t);
    friend Result recv_some(Socket &, void *, std::size_t, std::size_t &);
    void take(Socket &other) noexcept {
        handle_ = other.handle_;
        recv_timeout_ms_ = other.recv_timeout_ms_;
        ahead_ = std::move(other.ahead_);
        ahead_begin_ = other.ahead_begin_;
        ahead_end_ = other.ahead_end_;
        tls_ = std::move(other.tls_);
        more_queued_ = other.more_queued_;
        other.handle_ = kNone;
        other.ahead_begin_ = other.ahead_end_ = 0;
    }

    static constexpr std::intptr_t kNone = -1;
    std::intptr_t handle_ = kNone;
    std::uint32_t recv_timeout_ms_ = 30000;
    std::unique_ptr<char[]> ahead_;
    std::size_t ahead_begin_ = 0;
    std::size_t ahead_end_ = 0;
    tls::SessionPtr tls_;
    bool more_queued_ = false;  // the last receive filled its room: try before waiting
};

// When a connect started now must have its outcome: connect_timeout_ms from
// now, else the receive time-out, else 30 seconds.
// A dotted IPv4 address is taken as it is (no lookup); anything else is looked
// up, first address of the answer. addr is in network byte order.
Result resolve_ipv4(const char *host, std::uint32_t &addr);
// Creates an IPv4 stream socket and connects to addr:port; recv_timeout_ms
// becomes the connection's receive time-out. The first failing step decides
// the code. Connecting waits at most connect_timeout_ms (0: the receive
// time-out), then 10060.
Result tcp_connect(std::uint32_t addr, std::uint16_t port, std::uint32_t recv_timeout_ms,
                   Socket &out, std::uint32_t connect_timeout_ms = 0);
// Connects to host:port. A dotted IPv4 address is used as it is; an IPv6
// address, with or without brackets, connects over IPv6; a name is looked
// up for IPv4 first (its first address), and only a name without any IPv4
// address goes on to its first IPv6 address. Lookup failures give the code
// of the IPv4 lookup. Connecting is bounded as for tcp_connect.
Result connect_host(const char *host, std::uint16_t port, std::uint32_t recv_timeout_ms,
                    Socket &out, std::uint32_t connect_timeout_ms = 0);

// Sends all n bytes (never raises SIGPIPE); 10060 when no byte can be sent
// for the receive time-out.
Result send_all(Socket &sock, const void *data, std::size_t n);
// Receives up to cap bytes, the read-ahead first; got 0 with result 0 means
// the peer closed. Waits at most the receive time-out: then 10060.
Result recv_some(Socket &sock, void *buffer, std::size_t cap, std::size_t &got);
// As recv_some, but the bytes stay with the connection for the next receive.
Result recv_peek(Socket &sock, void *buffer, std::size_t cap, std::size_t &got);
// Receives more bytes into the read-ahead buffer, waiting until deadline_ms
// (monotonic_ms() time; 10060 after it). got is the count of new bytes; 0
// with result 0 means the peer closed. When the buffer is full, 0 bytes
// arrive and the result is 10055.
Result fill(Socket &sock, std::uint64_t deadline_ms, std::size_t &got);
// For message data: the read-ahead's bytes, received first when there are
// none (one receive, the receive time-out). An empty view with result 0
// means the peer closed. The caller consumes what it uses.
Result recv_view(Socket &sock, const char *&data, std::size_t &size);
// The deadline of one reply awaited now: the receive time-out from now.
std::uint64_t reply_deadline(const Socket &sock);
// Upgrades the connection to TLS in place (handshake within the receive
// time-out). Refused with TSKERR_TLS_HANDSHAKE, and nothing sent, when the
// read-ahead holds unread bytes (they would be taken as protected) or TLS is
// already on. On success every send and receive goes through the session.
Result start_tls(Socket &sock, const tls::Options &options);

std::uint64_t monotonic_ms();
// When a connect started now must have its outcome: connect_timeout_ms from
// now, else the receive time-out, else 30 seconds.
inline std::uint64_t connect_deadline(std::uint32_t recv_timeout_ms,
                                      std::uint32_t connect_timeout_ms) {
    std::uint32_t wait = connect_timeout_ms != 0 ? connect_timeout_ms
                         : recv_timeout_ms != 0  ? recv_timeout_ms
                                                 : 30000;
    return monotonic_ms() + wait;
}

#if !defined(_WIN32)
// The Windows Sockets code for the errno of a failed socket call, for the
// POSIX TLS backend, which does its own socket reads and writes.
Result socket_error_of(int err);
#endif

// ---- waiting on sockets --------------------------------------------------------
// Milliseconds of a monotonic clock, for deadlines.
std::uint64_t monotonic_ms();
// Waits until the native socket can be read (for_write false) or written, or
// until deadline_ms (monotonic_ms() time) has passed: then 10060. A wait
// interrupted by a signal goes on with the time that remains.
Result wait_socket(std::intptr_t native, bool for_write, std::uint64_t deadline_ms);

// ---- the local machine and user ----------------------------------------------
// The local host's name.
Result local_host_name(char *out, std::size_t cap);
// The official name that a lookup of name gives and the dotted form of its
// first IPv4 address (dotted needs 16 bytes).
Result lookup_official(const char *name, char *official, std::size_t cap, char *dotted);
// The logon name of the calling thread's user.
Result logon_name(char *out, std::size_t cap);

// ---- time and randomness -----------------------------------------------------
// The current time in Unix seconds and the local zone's offset from UTC at
// that moment, in minutes east (0 when the system cannot tell).
void clock_now(std::int64_t &unix_seconds, int &utc_offset_minutes);
// Fills n bytes from the system's cryptographic random source.
Result random_bytes(void *out, std::size_t n);

// ---- caller memory -----------------------------------------------------------
// True when the whole NUL-terminated text at s can be read (s non-null).
bool readable_text(const char *s);
// True when every text of the list that is not null can be read whole.
bool readable_texts(const char *const *texts, std::size_t count);
// True when all n bytes at p can be written (p non-null, n > 0).
bool writable_block(void *p, std::size_t n);

// ---- system message texts ----------------------------------------------------
// The system's English text for a Windows code into out (NUL-terminated);
// returns its length, 0 when the system has none.
std::size_t system_message(Result code, char *out, std::size_t cap);

#if defined(TSK_FAULT_INJECTION)
// Test builds only: make the nth call of an operation from now fail with code,
// on the calling thread.
// Connect is the connect step after the socket is made, Resolve the lookup
// of the server's host text (dotted or a name).
namespace fault {
enum class Op {
    Alloc, OpenRead, Create, Read, Write, Close, TempFile, Send, Recv, Replace,
    Connect, Socket, Resolve, Remove, Sync, Count
};
void arm(Op op, unsigned nth, Result code);
// Disarms every operation and clears the trace.
void reset();
// The trace: every operation reached on this thread since reset, in order,
// and whether the armed failure hit it (the first 65536 are kept).
struct Event {
    Op op;
    bool failed;
};
std::size_t trace_size();
Event trace_at(std::size_t i);
}  // namespace fault
#endif

}  // namespace tsk::plat
