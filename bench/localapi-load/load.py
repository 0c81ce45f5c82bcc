#!/usr/bin/python3
"""Load on the local API of one service process, from a caller without the token.

Starts `corvale daemon` on a free loopback port with a limit of 1024
descriptors (a fresh state directory: the service stays in "NeedsLogin" and
sends nothing), then runs one scenario and prints the service's resident
memory, descriptors and threads before and after, and how long an authorized
status call took while the load was on.

  bodies: N connections each send a request without the token that announces
          4 MiB and sends all of it but 64 KiB, then stay open.
  idle:   N connections each send a request without the token, read the
          refusal and stay open.
  silent: N connections connect and send nothing.

Usage: load.py <path to corvale> bodies|idle|silent [connections]
"""
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time


def proc_figures(pid):
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) // 1024
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return f"rss {rss} MB, {fds} descriptors, {threads} threads"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def status_call(port, token, limit=10.0):
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=limit)
        s.settimeout(max(0.1, limit - (time.monotonic() - start)))
        s.sendall(f"GET /localapi/v0/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                  f"X-Corvale-Token: {token}\r\nConnection: close\r\n\r\n".encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        line = data.split(b"\r\n", 1)[0].decode(errors="replace")
        return f"{line or 'no answer'} in {time.monotonic() - start:.3f} s"
    except OSError as e:
        return f"failed after {time.monotonic() - start:.3f} s: {e}"


def main():
    corvale, scenario = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else (300 if scenario == "bodies" else 460)
    resource.setrlimit(resource.RLIMIT_NOFILE, (8192, 8192))
    work = tempfile.mkdtemp(prefix="localapi-load-")
    port = free_port()
    token_file = f"{work}/run/localapi.token"

    def limit_fds():
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))

    log = open(f"{work}/daemon.err", "w")
    daemon = subprocess.Popen([corvale, "daemon", f"--state-dir={work}/state", f"--listen=127.0.0.1:{port}",
                               f"--token-file={token_file}"], stdout=log, stderr=log, preexec_fn=limit_fds)
    try:
        for _ in range(100):
            if os.path.exists(token_file):
                break
            time.sleep(0.05)
        time.sleep(0.2)
        token = open(token_file).read().strip()
        print(f"{scenario} x{n}: before: {proc_figures(daemon.pid)}; status {status_call(port, token)}")

        socks = []
        lock = threading.Lock()
        refused = [0]

        def body_client():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=30)
            except OSError:
                with lock:
                    refused[0] += 1
                return
            with lock:
                socks.append(s)
            try:
                s.sendall(f"POST /localapi/v0/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                          f"Content-Length: {4 << 20}\r\n\r\n".encode())
                chunk = b"x" * (64 << 10)
                for _ in range(((4 << 20) - (64 << 10)) // len(chunk)):
                    s.sendall(chunk)
            except OSError:
                with lock:
                    refused[0] += 1

        def idle_client():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                with lock:
                    socks.append(s)
                s.sendall(f"GET /localapi/v0/status HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
                s.recv(4096)
            except OSError:
                with lock:
                    refused[0] += 1

        def silent_client():
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                with lock:
                    socks.append(s)
            except OSError:
                with lock:
                    refused[0] += 1

        target = {"bodies": body_client, "idle": idle_client, "silent": silent_client}[scenario]
        workers = [threading.Thread(target=target) for _ in range(n)]
        for i in range(0, n, 50):
            batch = workers[i:i + 50]
            for w in batch:
                w.start()
            for w in batch:
                w.join(timeout=60)
        time.sleep(2)
        print(f"{scenario} x{n}: under load: {proc_figures(daemon.pid)}; "
              f"{refused[0]} clients cut off or refused; status {status_call(port, token)}")
        for s in socks:
            s.close()
        time.sleep(2)
        print(f"{scenario} x{n}: after the clients left: {proc_figures(daemon.pid)}; status {status_call(port, token)}")
    finally:
        daemon.terminate()
        daemon.wait(timeout=30)
        log.close()


if __name__ == "__main__":
    main()
