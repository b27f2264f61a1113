"""A small network of the tests' own: Linux network namespaces on a bridge, each namespace a
"machine" with one FastCGI server, the web server (nshttpd.exe with fastcgi.dll, under Wine) in the
root namespace. Faults are made as on a real network: a server killed (its port refuses), a
partition (nftables in its namespace drops every packet: time-outs), a slow link (vde2's wirefilter
between two tap devices).

Only addresses of 10.231.0.0/16 are used, and only names that begin with "fcg" followed by the
network's tag: a network clears what a run of the same tag left behind before it starts, and removes
all of it when it ends (its owner uses it in a `with`). A lock of the machine's per tag keeps two
runs at once (two checkouts' tests side by side) from clearing each other's network: the second
waits for the first. Every loop is bounded in count and time.
"""
import contextlib
import fcntl
import http.client
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from peer_support import SKIP  # noqa: E402

COMMAND_SECONDS = 30
# How long a network waits for another run's network of the same tag to end.
LOCK_SECONDS = 300
LOCK_FOLDER = "/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir()


def run(*command, check=True, namespace=None):
    if namespace:
        command = ("ip", "netns", "exec", namespace) + command
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          check=check, timeout=COMMAND_SECONDS, text=True)


def skip_unless_allowed():
    """Exits with SKIP, saying why, where this machine cannot make namespaces for the tests."""
    if os.geteuid() != 0:
        print("skipped: network namespaces need root, and this test does not run as root")
        sys.exit(SKIP)
    for tool in ("ip", "nft"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed (scripts/bootstrap.sh installs it)")
            sys.exit(SKIP)
    probe = "fcgprobe%d" % os.getpid()
    made = run("ip", "netns", "add", probe, check=False)
    run("ip", "netns", "del", probe, check=False)
    if made.returncode != 0:
        print("skipped: this machine does not allow network namespaces: " + made.stderr.strip())
        sys.exit(SKIP)


def wait_until(condition, seconds, what, step=0.05):
    """True once `condition()` holds; False (and a line saying what was waited for) when `seconds`
    passed first."""
    deadline = time.time() + seconds
    while True:
        if condition():
            return True
        if time.time() >= deadline:
            print(f"gave up after {seconds} s waiting for {what}", flush=True)
            return False
        time.sleep(step)


class Machine:
    """One namespace on the bridge, with its address; at most one server runs in it."""

    def __init__(self, network, index):
        self.network = network
        self.namespace = f"fcg{network.tag}n{index}"
        self.address = f"{network.prefix}.{10 + index}"
        self.server = None
        self.log_path = os.path.join(network.work, f"{self.namespace}.requests")
        self.partitioned = False

    def exec(self, *command, check=True):
        return run(*command, check=check, namespace=self.namespace)

    def start_go(self, name, port=9000):
        open(self.log_path, "a").close()
        self.server = subprocess.Popen(
            ["ip", "netns", "exec", self.namespace, self.network.go_program(), name, f"{self.address}:{port}",
             self.log_path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(self.network.work, f"{self.namespace}.stderr"), "ab"), start_new_session=True)
        self.wait_listening(port)

    def start_php_fpm(self, name, docroot, port=9000):
        """Debian's php-fpm, 3 children (each serves one kept connection at a time, and php-fpm
        announces no FCGI_MAX_CONNS: fewer children than the tests' clients), its pages under
        `docroot`; None when not installed."""
        fpm = shutil.which("php-fpm") or shutil.which("php-fpm8.2") or next(
            (os.path.join("/usr/sbin", n) for n in sorted(os.listdir("/usr/sbin")) if n.startswith("php-fpm")), None)
        if not fpm:
            return None
        work = self.network.work
        config = os.path.join(work, f"{self.namespace}-fpm.conf")
        with open(config, "w") as f:
            f.write(f"""[global]
error_log = {work}/{self.namespace}-fpm.log
daemonize = no
pid = {work}/{self.namespace}-fpm.pid
[node]
listen = {self.address}:{port}
pm = static
pm.max_children = 3
chdir = {docroot}
clear_env = no
env[NODE_NAME] = {name}
env[NODE_LOG] = {self.log_path}
""")
        open(self.log_path, "a").close()
        self.server = subprocess.Popen(["ip", "netns", "exec", self.namespace, fpm, "-n", "-F", "-R", "-y", config],
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=open(os.path.join(work, f"{self.namespace}.stderr"), "ab"),
                                       start_new_session=True)
        self.wait_listening(port)
        return self.server

    def wait_listening(self, port):
        def listening():
            try:
                out = self.exec("ss", "-Hltn", f"sport = :{port}", check=False).stdout
            except subprocess.TimeoutExpired:
                return False
            return self.address in out
        if not wait_until(listening, 60, f"the server of {self.namespace} to listen"):
            sys.exit(f"the server of {self.namespace} did not listen")

    def kill(self):
        """The server ends at once, as a crash does: its port refuses from now on."""
        if self.server and self.server.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.server.pid, signal.SIGKILL)
            self.server.wait(timeout=COMMAND_SECONDS)
        self.server = None

    def partition(self):
        """Every packet into this machine is dropped from now on: connects and answers time out."""
        self.exec("nft", "add table inet fcgpartition")
        self.exec("nft", "add chain inet fcgpartition input { type filter hook input priority 0 ; policy drop ; }")
        self.partitioned = True

    def heal(self):
        self.exec("nft", "delete table inet fcgpartition", check=False)
        self.partitioned = False

    def requests_seen(self):
        """The ids of the requests that reached this machine's server."""
        with open(self.log_path) as f:
            return {line.split()[1] for line in f if line.startswith("begin ") and len(line.split()) == 2}


class Network:
    """The bridge fcg<tag>br with address <prefix>.1, and `count` machines on it."""

    def __init__(self, tag, subnet, count):
        self.tag = tag
        self.prefix = f"10.231.{subnet}"
        self.bridge = f"fcg{tag}br"
        self.work = tempfile.mkdtemp(prefix=f"fcg-netns-{tag}-")
        self.count = count
        self.machines = []
        self._go = None
        self.extra = []  # processes of the network's own beside the servers (wirefilter, switches)
        self._lock = None

    def take_lock(self):
        self._lock = open(os.path.join(LOCK_FOLDER, f"fcg-netns-{self.tag}.lock"), "w")
        deadline = time.monotonic() + LOCK_SECONDS
        while True:
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise RuntimeError(f"another run held the network {self.tag} for {LOCK_SECONDS} s")
                time.sleep(0.5)

    def __enter__(self):
        self.take_lock()
        self.clear_stale()
        try:
            run("ip", "link", "add", self.bridge, "type", "bridge")
            run("ip", "addr", "add", f"{self.prefix}.1/24", "dev", self.bridge)
            run("ip", "link", "set", self.bridge, "up")
            for index in range(self.count):
                self.add_machine(index)
        except BaseException:
            self.remove()
            raise
        return self

    def __exit__(self, *exc):
        self.remove()
        return False

    def add_machine(self, index):
        machine = Machine(self, index)
        outside, inside = f"fcg{self.tag}v{index}", f"fcg{self.tag}p{index}"
        run("ip", "netns", "add", machine.namespace)
        self.machines.append(machine)
        run("ip", "link", "add", outside, "type", "veth", "peer", "name", inside)
        run("ip", "link", "set", inside, "netns", machine.namespace)
        run("ip", "link", "set", outside, "master", self.bridge)
        run("ip", "link", "set", outside, "up")
        machine.exec("ip", "addr", "add", f"{machine.address}/24", "dev", inside)
        machine.exec("ip", "link", "set", inside, "up")
        machine.exec("ip", "link", "set", "lo", "up")
        return machine

    def own_namespaces(self):
        out = run("ip", "-o", "netns", "list", check=False).stdout
        return [line.split()[0] for line in out.splitlines() if line.startswith(f"fcg{self.tag}n")]

    def own_links(self):
        out = run("ip", "-o", "link", "show", check=False).stdout
        names = [line.split(":")[1].strip().split("@")[0] for line in out.splitlines() if ":" in line]
        return [n for n in names if n.startswith(f"fcg{self.tag}")]

    def clear_namespace(self, namespace):
        pids = run("ip", "netns", "pids", namespace, check=False).stdout.split()
        for pid in pids:
            with contextlib.suppress(ProcessLookupError, ValueError):
                os.kill(int(pid), signal.SIGKILL)
        run("ip", "netns", "del", namespace, check=False)

    def clear_stale(self):
        """What an earlier run of this tag left (it was killed before its end)."""
        for namespace in self.own_namespaces():
            self.clear_namespace(namespace)
        for link in self.own_links():
            run("ip", "link", "del", link, check=False)

    def remove(self):
        for machine in self.machines:
            machine.kill()
        for process in self.extra:
            if process.poll() is None:
                process.kill()
                process.wait(timeout=COMMAND_SECONDS)
        for namespace in self.own_namespaces():
            self.clear_namespace(namespace)
        for link in self.own_links():
            run("ip", "link", "del", link, check=False)
        shutil.rmtree(self.work, ignore_errors=True)
        if self._lock is not None:
            self._lock.close()  # the lock goes with the file
            self._lock = None

    def go_program(self):
        """tests/netns/node_server.go, built once per network."""
        if not self._go:
            self._go = go_program(self.work)
        return self._go


def go_program(work):
    """tests/netns/node_server.go, built into `work`; exits with SKIP without Go."""
    go = shutil.which("go")
    if not go:
        print("skipped: Go is not installed")
        sys.exit(SKIP)
    program = os.path.join(work, "node_server")
    env = dict(os.environ, GOCACHE=os.path.join(tempfile.gettempdir(), "fcgi-tests-go-cache"), GO111MODULE="off",
               GOFLAGS="", CGO_ENABLED="0")
    subprocess.run([go, "build", "-o", program, os.path.join(HERE, "node_server.go")], env=env, check=True,
                   timeout=240, stdin=subprocess.DEVNULL)
    return program


class Load:
    """`clients` threads sending GET requests to the site, each with an id of its own, until told
    to stop (or `seconds` passed, or `most` requests were sent). Each outcome is kept:
    (id, started, ended, status, server name or None, retry-after header)."""

    def __init__(self, port, clients, query="sleep=20", seconds=120, most=200000, target="/node.php"):
        self.port = port
        self.query = query
        self.target = target
        self.outcomes = []
        self.lock = threading.Lock()
        self.next_id = 0
        self.stopping = threading.Event()
        self.deadline = time.time() + seconds
        self.most = most
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(clients)]

    def __enter__(self):
        for thread in self.threads:
            thread.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def stop(self):
        self.stopping.set()
        for thread in self.threads:
            thread.join(timeout=60)

    def finish(self):
        """Waits for the clients to end at the load's own bound."""
        for thread in self.threads:
            thread.join(timeout=max(1, self.deadline - time.time() + 60))

    def take_id(self):
        with self.lock:
            if self.next_id >= self.most:
                return None
            self.next_id += 1
            return self.next_id

    def client(self):
        while not self.stopping.is_set() and time.time() < self.deadline:
            request_id = self.take_id()
            if request_id is None:
                return
            outcome = get(self.port, f"{self.target}?id={request_id}&{self.query}")
            with self.lock:
                self.outcomes.append((str(request_id),) + outcome)

    def snapshot(self):
        with self.lock:
            return list(self.outcomes)


def get(port, target, timeout=60):
    """(started, ended, status, server, retry-after) of one GET; status None when none came."""
    started = time.time()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target)
        response = conn.getresponse()
        body = response.read().decode("latin-1")
        server = body[len("server="):].strip() if body.startswith("server=") else None
        return started, time.time(), response.status, server, response.getheader("Retry-After")
    except (OSError, http.client.HTTPException):
        return started, time.time(), None, None, None
    finally:
        conn.close()


def shares(outcomes, names):
    served = [o for o in outcomes if o[3] == 200 and o[4]]
    total = len(served) or 1
    return {name: sum(1 for o in served if o[4] == name) / total for name in names}
