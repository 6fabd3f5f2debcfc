#!/usr/bin/python3
"""A minimal mail server pair for the packaging and command-line tests.

Listens on ports 25 and 110 of a free address in 127.0.238.0/23 (outside
the scripted servers' range) and prints that address as its first line; SMTP
also on port 2525 there and on a free port of ::1, written to DIR/v6port. SMTP
accepts every command but a recipient whose address starts with "refused"
(550 5.1.1), logs its commands to DIR/smtp.log and appends each message's
data to DIR/messages; POP3 logs its commands to DIR/pop3.log and serves the
last message received (or none).
Ends by itself after LIMIT seconds.

    mail_sink.py DIR [LIMIT]

Exits 77 when the ports may not be bound (no root, no private namespace)."""
import errno
import os
import random
import socket
import sys
import threading


def smtp(conn, folder):
    f = conn.makefile("rb")
    conn.sendall(b"220 sink ready\r\n")
    data = None
    while True:
        line = f.readline()
        if not line:
            return
        if data is not None:
            if line == b".\r\n":
                with open(os.path.join(folder, "messages"), "ab") as out:
                    out.write(b"".join(data))
                with open(os.path.join(folder, "last"), "wb") as out:
                    out.write(b"".join(data))
                data = None
                conn.sendall(b"250 queued\r\n")
            else:
                data.append(line)
            continue
        with open(os.path.join(folder, "smtp.log"), "ab") as log:
            log.write(line)
        verb = line[:4].upper()
        if verb == b"RCPT" and b"<refused" in line.lower():
            address = line[line.index(b"<"):].strip()
            conn.sendall(b"550 5.1.1 " + address + b": Recipient address rejected\r\n")
        elif verb == b"DATA":
            data = []
            conn.sendall(b"354 go ahead\r\n")
        elif verb == b"QUIT":
            conn.sendall(b"221 bye\r\n")
            return
        else:
            conn.sendall(b"250 ok\r\n")


def pop3(conn, folder):
    f = conn.makefile("rb")
    conn.sendall(b"+OK sink ready\r\n")
    while True:
        line = f.readline()
        if not line:
            return
        with open(os.path.join(folder, "pop3.log"), "ab") as log:
            log.write(line)
        verb = line[:4].upper()
        if verb == b"RETR":
            try:
                with open(os.path.join(folder, "last"), "rb") as m:
                    message = m.read()
            except OSError:
                conn.sendall(b"-ERR no such message\r\n")
                continue
            conn.sendall(b"+OK %d octets\r\n" % len(message) + message + b".\r\n")
        elif verb == b"QUIT":
            conn.sendall(b"+OK bye\r\n")
            return
        else:
            conn.sendall(b"+OK\r\n")


def listen(host, port, family=socket.AF_INET):
    s = socket.socket(family, socket.SOCK_STREAM)
    try:
        s.bind((host, port))
    except OSError:
        s.close()
        raise
    s.listen(8)
    return s


def accept_loop(sock, serve, folder):
    while True:
        conn, _ = sock.accept()
        conn.settimeout(20)
        try:
            serve(conn, folder)
        except OSError:
            pass
        finally:
            conn.close()


def main():
    folder = sys.argv[1]
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 60
    for _ in range(200):
        host = "127.0.%d.%d" % (random.randint(238, 239), random.randint(1, 254))
        try:
            s25 = listen(host, 25)
        except OSError as e:
            if e.errno in (errno.EACCES, errno.EPERM):
                print("mail_sink: binding port 25 is not permitted here", file=sys.stderr)
                return 77
            continue
        try:
            s110 = listen(host, 110)
        except OSError:
            s25.close()
            continue
        break
    else:
        return 1
    s2525 = listen(host, 2525)
    threading.Thread(target=accept_loop, args=(s2525, smtp, folder), daemon=True).start()
    try:
        s6 = listen("::1", 0, socket.AF_INET6)
        threading.Thread(target=accept_loop, args=(s6, smtp, folder), daemon=True).start()
        with open(os.path.join(folder, "v6port"), "w") as out:
            out.write("%d\n" % s6.getsockname()[1])
    except OSError:
        pass  # no IPv6 loopback here
    threading.Timer(limit, lambda: os._exit(0)).start()
    threading.Thread(target=accept_loop, args=(s110, pop3, folder), daemon=True).start()
    print(host, flush=True)
    accept_loop(s25, smtp, folder)


if __name__ == "__main__":
    sys.exit(main())
