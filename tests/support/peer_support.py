"""What the native test scripts that drive real FastCGI peers share: free ports, waiting for a
listener."""
import re
import socket
import sys
import time

SKIP = 77  # CTest's SKIP_RETURN_CODE: the peer is not installed


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, what, seconds=60):
    deadline = time.time() + seconds
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    sys.exit(f"{what} did not listen on port {port}")



LOG_PREFIX = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \S+ ")


def log_messages(text):
    """The module's diagnostic lines without the time and level in front of each."""
    return [LOG_PREFIX.sub("", line) for line in text.splitlines()]
