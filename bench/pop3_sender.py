#!/usr/bin/python3
"""A fast POP3 sender for bench/pop3_bench.sh: serves one stored message per
user (LF line ends on disk, sent as CR LF with stuffed dots and the
terminating line), from memory, to any number of connections in turn.

    pop3_sender.py HOST USER=FILE ...

Prints "ready" once it listens on HOST:110. Answers USER, PASS, RETR, DELE
(the message stays), QUIT; anything else (CAPA) gets -ERR.
"""
import socket
import sys


def wire_form(stored):
    lines = stored.split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    body = b"".join((b"." + l if l.startswith(b".") else l) + b"\r\n" for l in lines)
    return len(stored) + len(lines), body + b".\r\n"


def serve(conn, messages):
    reader = conn.makefile("rb")
    conn.sendall(b"+OK ready\r\n")
    user = None
    for line in reader:
        verb, _, arg = line.rstrip(b"\r\n").partition(b" ")
        verb = verb.upper()
        if verb == b"USER":
            user = arg.decode()
            conn.sendall(b"+OK\r\n")
        elif verb == b"PASS":
            conn.sendall(b"+OK\r\n" if user in messages else b"-ERR who\r\n")
        elif verb == b"RETR" and user in messages:
            size, blob = messages[user]
            conn.sendall(b"+OK %d octets\r\n" % size)
            conn.sendall(blob)
        elif verb == b"DELE":
            conn.sendall(b"+OK\r\n")
        elif verb == b"QUIT":
            conn.sendall(b"+OK bye\r\n")
            break
        else:
            conn.sendall(b"-ERR\r\n")
    reader.close()
    conn.close()


def main():
    host = sys.argv[1]
    messages = {}
    for pair in sys.argv[2:]:
        user, path = pair.split("=", 1)
        with open(path, "rb") as f:
            messages[user] = wire_form(f.read())
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, 110))
    listener.listen(4)
    print("ready", flush=True)
    while True:
        conn, _ = listener.accept()
        try:
            serve(conn, messages)
        except OSError:
            conn.close()


if __name__ == "__main__":
    main()
