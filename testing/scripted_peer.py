"""Hostile FTP and HTTP peers for the transfer tests, on 127.0.0.1.

Each mode misbehaves in one way that a real server might; the port is written
to --port-file once the peer listens. Every connection is served by its own
thread until the client leaves; the peer runs until it is stopped.

FTP modes (a file of --size bytes):
  withhold-final   sends the file, then never sends the final 226 reply
  no-quit          serves the file normally but never answers QUIT
  no-login         greets, then never answers USER
  unknown-size     announces no size and sends data for as long as it is read
  unknown-withhold announces no size, sends the file, never sends the 226
  withhold-list    never sends the 226 after the listing (before the file)
  pasv-foreign     refuses EPSV; its 227 reply names an address that is not
                   its own (the data listener is on 127.0.0.1)
Any protocol:
  silent           accepts and then neither reads nor answers
HTTP modes:
  endless-headers  a status line, then header lines forever
  bad-chunks       chunked body with a garbage chunk size
  reset            closes every accepted connection with a reset
  redirect-loop    answers every request with a redirect to itself
"""
import argparse
import os
import socket
import struct
import threading
import time

BLOCK = b"f" * 65536


def lines(conn):
    buf = b""
    while True:
        data = conn.recv(4096)
        if not data:
            return
        buf += data
        while b"\r\n" in buf:
            line, buf = buf.split(b"\r\n", 1)
            yield line.decode("latin-1")


def send_forever(conn):
    try:
        while True:
            conn.sendall(BLOCK)
    except OSError:
        pass


def ftp_session(conn, mode, size):
    conn.sendall(b"220 ready\r\n")
    data_listener = None
    for line in lines(conn):
        print("<", line, flush=True)
        word = line.split(" ", 1)[0].upper()
        if mode == "no-login":
            continue  # never answers anything
        if word == "USER":
            conn.sendall(b"331 password\r\n")
        elif word == "PASS":
            conn.sendall(b"230 logged in\r\n")
        elif word == "PWD":
            conn.sendall(b'257 "/"\r\n')
        elif word == "EPSV" and mode == "pasv-foreign":
            conn.sendall(b"500 no extended passive\r\n")
        elif word in ("EPSV", "PASV"):
            data_listener = socket.socket()
            data_listener.bind(("127.0.0.1", 0))
            data_listener.listen(1)
            port = data_listener.getsockname()[1]
            if word == "EPSV":
                conn.sendall(b"229 passive (|||%d|)\r\n" % port)
            else:
                # 192.0.2.1 (documentation range): nothing answers there.
                host = b"192,0,2,1" if mode == "pasv-foreign" else b"127,0,0,1"
                conn.sendall(b"227 passive (%s,%d,%d)\r\n" % (host, port >> 8, port & 255))
        elif word == "SIZE":
            if mode in ("unknown-size", "unknown-withhold"):
                conn.sendall(b"550 no size\r\n")
            else:
                conn.sendall(b"213 %d\r\n" % size)
        elif word == "RETR":
            data, _ = data_listener.accept()
            if mode == "unknown-size":
                conn.sendall(b"150 sending\r\n")
                send_forever(data)
                data.close()
                continue
            if mode == "unknown-withhold":
                conn.sendall(b"150 sending\r\n")
            else:
                conn.sendall(b"150 sending (%d bytes)\r\n" % size)
            left = size
            while left > 0:
                n = min(left, len(BLOCK))
                data.sendall(BLOCK[:n])
                left -= n
            data.close()
            if mode not in ("withhold-final", "unknown-withhold"):
                conn.sendall(b"226 done\r\n")
        elif word == "STOR":
            data, _ = data_listener.accept()
            conn.sendall(b"150 receiving\r\n")
            while data.recv(65536):
                pass
            data.close()
            if mode != "withhold-final":
                conn.sendall(b"226 done\r\n")
        elif word in ("LIST", "NLST"):
            # The listing that libcurl's wildcard matching reads first.
            data, _ = data_listener.accept()
            conn.sendall(b"150 listing\r\n")
            shown = 0 if mode in ("unknown-size", "unknown-withhold") else size
            data.sendall(b"-rw-r--r-- 1 owner group %d Jan 01 00:00 a.bin\r\n" % shown)
            data.close()
            if mode != "withhold-list":
                conn.sendall(b"226 listed\r\n")
        elif word == "QUIT":
            if mode == "no-quit":
                continue
            conn.sendall(b"221 bye\r\n")
            return
        elif word in ("MDTM", "REST"):
            conn.sendall(b"550 no\r\n")
        else:
            conn.sendall(b"200 ok\r\n")


def http_session(conn, mode):
    request = b""
    while b"\r\n\r\n" not in request:
        data = conn.recv(4096)
        if not data:
            return
        request += data
    if mode == "endless-headers":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        n = 0
        while True:
            conn.sendall(b"X-Filler-%d: %s\r\n" % (n, b"h" * 200))
            n += 1
    elif mode == "bad-chunks":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                     b"zz-not-a-size\r\n" + b"g" * 100 + b"\r\n")
        time.sleep(0.5)
    elif mode == "redirect-loop":
        path = request.split(b" ", 2)[1]
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + path +
                     b"\r\nContent-Length: 0\r\n\r\n")
        time.sleep(0.2)


def serve(conn, mode, size):
    try:
        if mode == "silent":
            while True:
                time.sleep(1)
        elif mode == "reset":
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif mode in ("endless-headers", "bad-chunks", "redirect-loop"):
            http_session(conn, mode)
        else:
            ftp_session(conn, mode, size)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True)
    parser.add_argument("--size", type=int, default=100000)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--listen", default="127.0.0.1")
    args = parser.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.listen, 0))
    listener.listen(64)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve, args=(conn, args.mode, args.size), daemon=True).start()


if __name__ == "__main__":
    main()
