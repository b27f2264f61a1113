#!/usr/bin/env python3
"""An application's FastCGI servers on other machines (a Servers value), on a network of the
tests' own (netns_support.py): the web server in the root namespace, each server in a namespace
of its own.

  spread   weight=3 takes three times the share of weight=1 (within 10 %); a backup server
           (Debian's php-fpm) takes nothing while a primary is up, everything once both are
           killed, and nothing again once one is back
  faults   64 clients throughout: one server killed (no request fails that had not reached it,
           every later one is served by the other two); one partitioned (marked down within
           ConnectTimeout + 1 s, the requests it held end within ActivityTimeout, none is sent to
           it while down but its probes); back again (it takes its share within FailTimeout +
           HealthInterval); every server down (503 with Retry-After after QueueTimeout)
  slow     one server behind a link that delays each packet (vde2's wirefilter): it takes fewer
           requests than the two on fast links, and none fails

usage: servers_test.py BIN_DIR WINE_RUN CASE
Exit status 77: the machine allows no network namespaces (not root), or a tool is missing.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import time
import urllib.request

from netns_support import HERE, SKIP, Load, Network, get, shares, skip_unless_allowed, wait_until
from peer_support import wait_for_port
from native_peers import ConfiguredSite, check, failures, site_folder  # noqa: E402

CONNECT_TIMEOUT = 1
FAIL_TIMEOUT = 3
HEALTH_INTERVAL = 1
QUEUE_TIMEOUT = 3
ACTIVITY_TIMEOUT = 4
CLIENTS = 64


def module_values(**overrides):
    values = {"ConnectTimeout": CONNECT_TIMEOUT, "QueueTimeout": QUEUE_TIMEOUT, "ActivityTimeout": ACTIVITY_TIMEOUT,
              "FailTimeout": FAIL_TIMEOUT, "HealthInterval": HEALTH_INTERVAL, "MaxFails": 1}
    values.update(overrides)
    return values


def start_site(bin_dir, wine_run, work, docroot, name, servers, more=(), **overrides):
    return ConfiguredSite(bin_dir, wine_run, work, docroot, name,
                          [("", module_values(**overrides)), (".php", {"Servers": servers, "DocumentRoot": docroot}),
                           *more], ("--status", "/fcgi-status"))


def status_page(site, form):
    with urllib.request.urlopen(f"http://127.0.0.1:{site.port}/fcgi-status?{form}", timeout=30) as response:
        return response.read().decode("utf-8")


def servers_of(site):
    """Each server's figures as the JSON status page has them, by address."""
    page = json.loads(status_page(site, "json"))
    application = next(a for a in page["applications"] if a["name"] == ".php")
    return {s["address"]: s for s in application["servers"]}


def check_status_pages(site, machines, down):
    """The status page in each format shows every server; `down` are the addresses down."""
    servers = servers_of(site)
    check(sorted(servers) == sorted(f"{m.address}:9000" for m in machines), f"the JSON page lists every server")
    check(all((servers[a]["state"] == "down") == (a in down) for a in servers),
          "each server's state: " + ", ".join(f"{a} {s['state']} {s['down_cause']}" for a, s in servers.items()))
    text = status_page(site, "")
    check(all(f"server {a}" in text for a in servers), "the text page shows each server")
    html = status_page(site, "html")
    check(html.count("<tr class=") >= len(servers), "the HTML page has a row for each server")
    try:
        from prometheus_client.openmetrics.parser import text_string_to_metric_families
    except ImportError:
        return
    families = {f.name: f for f in text_string_to_metric_families(status_page(site, "openmetrics"))}
    up = {s.labels["server"]: s.value for s in families["fastcgi_server_up"].samples}
    check(all((up[a] == 0) == (a in down) for a in servers), f"OpenMetrics parses, fastcgi_server_up: {up}")


LOG_TIME = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})Z ")


def state_lines(site, address, words):
    """(time, line) of the module's lines saying `words` of the server at `address`."""
    found = []
    for line in site.errors().splitlines():
        match = LOG_TIME.match(line)
        if match and f"Server [{address}" in line and words in line:
            stamp = time.mktime(time.strptime(match.group(1)[:19], "%Y-%m-%dT%H:%M:%S")) - time.timezone
            found.append((stamp + int(match.group(1)[20:]) / 1000, line))
    return found


def served_by(outcomes, name):
    return sum(1 for o in outcomes if o[3] == 200 and o[4] == name)


def wait_served(site, name, seconds):
    """Sends single requests until one is served by `name`; the time it took, or None."""
    began = time.time()
    ok = wait_until(lambda: get(site.port, f"/node.php?id=w{time.time()}")[3] == name, seconds,
                    f"a request served by {name}")
    return time.time() - began if ok else None


# ---- spread: weights and a backup server -----------------------------------------------------

def case_spread(bin_dir, wine_run):
    with Network("s", 1, 4) as net, site_folder("fcg-netns-spread-") as (work, docroot):
        shutil.copy(os.path.join(HERE, "node.php"), os.path.join(docroot, "node.php"))
        heavy, light, other, backup = net.machines
        heavy.start_go("heavy")
        light.start_go("light")
        other.start_go("other")
        if not backup.start_php_fpm("backup", docroot):
            print("skipped: php-fpm is not installed")
            return SKIP
        servers = [f"{heavy.address}:9000 weight=3", f"{light.address}:9000", f"{other.address}:9000  weight=1",
                   f"{backup.address}:9000 backup"]
        site = start_site(bin_dir, wine_run, work, docroot, "netns-spread", servers)
        try:
            with Load(site.port, CLIENTS, query="sleep=20", seconds=20) as load:
                load.finish()
            outcomes = load.snapshot()
            share = shares(outcomes, ["heavy", "light", "other", "backup"])
            print(f"     {len(outcomes)} requests; shares {share}")
            check(all(o[3] == 200 for o in outcomes), "every request served while every server is up")
            check(abs(share["heavy"] - 0.6) <= 0.06, f"weight=3 takes 60 % (+-10 %): {share['heavy']:.3f}")
            check(abs(share["light"] - 0.2) <= 0.02 and abs(share["other"] - 0.2) <= 0.02,
                  f"each weight=1 takes 20 % (+-10 %): {share['light']:.3f} {share['other']:.3f}")
            check(share["backup"] == 0, "the backup server takes nothing while a primary is up")
            servers = servers_of(site)
            check(servers[f"{heavy.address}:9000"]["requests"] >= 0.5 * len(outcomes) and
                  servers[f"{heavy.address}:9000"]["weight"] == 3, "the status page counts each server's requests")

            for machine in (heavy, light, other):
                machine.kill()
            with Load(site.port, 8, query="sleep=5", seconds=6) as load:
                load.finish()
            outcomes = load.snapshot()
            late = [o for o in outcomes if o[1] > load.deadline - 4]
            check(late and all(o[3] == 200 and o[4] == "backup" for o in late),
                  f"with every primary killed the backup (php-fpm) serves: {len(late)} requests")
            failed = [o for o in outcomes if o[3] != 200]
            check(not failed, f"no request fails while the primaries go: each goes to the next ({failed[:3]})")
            check_status_pages(site, net.machines, {f"{m.address}:9000" for m in (heavy, light, other)})

            light.start_go("light")
            took = wait_served(site, "light", FAIL_TIMEOUT + HEALTH_INTERVAL + 10)
            check(took is not None, f"a primary back takes requests again ({took and round(took, 1)} s)")
            with Load(site.port, 8, query="sleep=5", seconds=3) as load:
                load.finish()
            outcomes = load.snapshot()
            check(served_by(outcomes, "backup") == 0 and served_by(outcomes, "light") == len(outcomes),
                  "the backup takes nothing again once a primary is back")
        finally:
            site.close()
    return 0


# ---- faults: killed, partitioned, back, all down --------------------------------------------

def case_faults(bin_dir, wine_run):
    with Network("f", 2, 3) as net, site_folder("fcg-netns-faults-") as (work, docroot):
        shutil.copy(os.path.join(HERE, "node.php"), os.path.join(docroot, "node.php"))
        names = ["a", "b", "c"]
        for machine, name in zip(net.machines, names):
            machine.start_go(name)
        a, b, c = net.machines
        site = start_site(bin_dir, wine_run, work, docroot, "netns-faults", [f"{m.address}:9000" for m in net.machines],
                          FailTimeout=6)
        fail_timeout = 6
        try:
            killed_case(site, a, b, c)
            partition_case(site, net, c, fail_timeout)
            all_down_case(bin_dir, wine_run, work, docroot, net)
        finally:
            site.close()
    return 0


def killed_case(site, a, b, c):
    with Load(site.port, CLIENTS, query="sleep=20", seconds=60) as load:
        wait_until(lambda: len(load.snapshot()) >= 1500, 30, "1500 requests before the kill")
        killed_at = time.time()
        a.kill()
        wait_until(lambda: len([o for o in load.snapshot() if o[1] > killed_at + 2]) >= 1500, 40,
                   "1500 requests after the kill")
        load.stop()
    outcomes = load.snapshot()
    reached = a.requests_seen()
    failed = [o for o in outcomes if o[3] != 200]
    print(f"     {len(outcomes)} requests, {len(failed)} failed; {len(reached)} had reached the killed server")
    unreached = [(o[0], round(o[1] - killed_at, 3), round(o[2] - killed_at, 3), o[3]) for o in failed if o[0] not in reached]
    check(not unreached, f"no request failed that had not reached the killed server {unreached[:5]}")
    later = [o for o in outcomes if o[1] > killed_at + CONNECT_TIMEOUT]
    check(later and all(o[3] == 200 and o[4] in ("b", "c") for o in later),
          f"every later request served by the other two ({len(later)})")
    a.start_go("a")


def partition_case(site, net, c, fail_timeout):
    with Load(site.port, CLIENTS, query="sleep=20", seconds=90) as load:
        wait_until(lambda: len(load.snapshot()) >= 1000 and served_by(load.snapshot(), "c") > 100, 30,
                   "requests served by every server before the partition")
        cut_at = time.time()
        c.partition()
        downs = lambda: [t for t, _ in state_lines(site, c.address, "is down") if t >= cut_at - 0.5]  # noqa: E731
        marked = wait_until(lambda: downs(), CONNECT_TIMEOUT + HEALTH_INTERVAL + 10, "the partitioned server down")
        down_after = downs()[0] - cut_at if marked else None
        check(marked and down_after <= CONNECT_TIMEOUT + 1.0,
              f"the partitioned server is marked down within ConnectTimeout + 1 s ({down_after and round(down_after, 2)} s)")
        # Held by it: requests begun on it before the cut that never came back served.
        wait_until(lambda: time.time() > cut_at + ACTIVITY_TIMEOUT + 3, ACTIVITY_TIMEOUT + 5, "its requests' time limit")
        held = [o for o in load.snapshot() if o[1] < cut_at and o[2] > cut_at and o[3] != 200]
        check(held and all(o[2] - cut_at <= ACTIVITY_TIMEOUT + 1.5 for o in held),
              f"the {len(held)} requests it held ended within ActivityTimeout (the last "
              f"{max((o[2] - cut_at for o in held), default=0):.1f} s after the cut)")
        for line in state_lines(site, c.address, ""):
            print("     log: " + line[1][:200])
        # While down: only its probes may meet the partition (each costs one ConnectTimeout).
        down_from = cut_at + (down_after or 0) + 0.2
        healed_at = time.time()
        c.heal()
        probes = [t for t, _ in state_lines(site, c.address, "is probed") if down_from <= t <= healed_at]
        slowed = [o for o in load.snapshot()
                  if o[1] >= down_from and o[2] <= healed_at and o[2] - o[1] >= CONNECT_TIMEOUT * 0.9]
        check(len(slowed) <= len(probes),
              f"none sent to it while down but its probes: {len(slowed)} requests met it, {len(probes)} probes")
        back = wait_until(lambda: served_by([o for o in load.snapshot() if o[1] > healed_at], "c") > 0,
                          fail_timeout + HEALTH_INTERVAL + 10, "the healed server to serve again")
        took = time.time() - healed_at
        check(back and took <= fail_timeout + HEALTH_INTERVAL + 1.5,
              f"back again, it takes requests within FailTimeout + HealthInterval ({round(took, 1)} s)")
        settled = time.time() + 1
        wait_until(lambda: len([o for o in load.snapshot() if o[1] > settled]) >= 1500, 30, "1500 requests after")
        load.stop()
    after = [o for o in load.snapshot() if o[1] > settled]
    share = shares(after, ["a", "b", "c"])
    check(abs(share["c"] - 1 / 3) <= 1 / 30, f"and its share again: {share['c']:.3f}")
    check(all(o[3] == 200 for o in after), "every request served once it is back")


def all_down_case(bin_dir, wine_run, work, docroot, net):
    for machine in net.machines:
        machine.kill()
    # A FailTimeout beyond the queue's: no probe ends a waiting request early.
    os.makedirs(os.path.join(work, "down"), exist_ok=True)
    site = start_site(bin_dir, wine_run, os.path.join(work, "down"), docroot, "netns-down",
                      [f"{m.address}:9000" for m in net.machines], FailTimeout=30, QueueTimeout=2)
    try:
        wait_until(lambda: get(site.port, "/node.php?id=first")[2] is not None, 30, "a first answer")
        started, ended, status, _, retry_after = get(site.port, "/node.php?id=down")
        waited = ended - started
        check(status == 503 and retry_after is not None and int(retry_after) >= 1,
              f"every server down: 503 with Retry-After ({status}, {retry_after})")
        check(2 - 0.3 <= waited <= 2 + 3, f"after QueueTimeout ({waited:.1f} s)")
    finally:
        site.close()


# ---- slow: a link that delays ----------------------------------------------------------------

def case_slow(bin_dir, wine_run):
    for tool in ("wirefilter", "vde_switch"):
        if not shutil.which(tool):
            print(f"skipped: {tool} is not installed (vde2; scripts/bootstrap.sh installs it)")
            return SKIP
    with Network("w", 3, 2) as net, site_folder("fcg-netns-slow-") as (work, docroot):
        shutil.copy(os.path.join(HERE, "node.php"), os.path.join(docroot, "node.php"))
        fast1, fast2 = net.machines
        slow = slow_machine(net, work, delay_ms=40)
        fast1.start_go("fast1")
        fast2.start_go("fast2")
        slow.start_go("slow")
        site = start_site(bin_dir, wine_run, work, docroot, "netns-slow",
                          [f"{m.address}:9000" for m in (fast1, fast2, slow)], KeepConnections=0)
        try:
            with Load(site.port, 16, query="sleep=5", seconds=15) as load:
                load.finish()
            outcomes = load.snapshot()
            share = shares(outcomes, ["fast1", "fast2", "slow"])
            print(f"     {len(outcomes)} requests; shares {share}")
            check(all(o[3] == 200 for o in outcomes), "every request served over the slow link too")
            check(0 < share["slow"] < min(share["fast1"], share["fast2"]),
                  "the server behind the slow link takes fewer requests than either on a fast one")
        finally:
            site.close()
    return 0


def slow_machine(net, work, delay_ms):
    """A machine reached through two vde switches joined by a wirefilter that delays each packet:
    tap fcgwt0 (root, on the bridge) == switch == wirefilter == switch == tap fcgwt1 (its namespace)."""
    from netns_support import Machine, run
    machine = Machine(net, 9)
    run("ip", "netns", "add", machine.namespace)
    net.machines.append(machine)
    sockets = []
    for side in (0, 1):
        tap, sock = f"fcgwt{side}", os.path.join(work, f"switch{side}")
        run("ip", "tuntap", "add", "dev", tap, "mode", "tap")
        switch = subprocess.Popen(["vde_switch", "-s", sock, "-t", tap], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        net.extra.append(switch)
        sockets.append(sock)
    wait_until(lambda: all(os.path.exists(os.path.join(s, "ctl")) for s in sockets), 20, "the vde switches")
    net.extra.append(subprocess.Popen(["wirefilter", "-v", f"{sockets[0]}:{sockets[1]}", "-d", str(delay_ms)],
                                      stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    run("ip", "link", "set", "fcgwt0", "master", net.bridge)
    run("ip", "link", "set", "fcgwt0", "up")
    run("ip", "link", "set", "fcgwt1", "netns", machine.namespace)
    machine.exec("ip", "addr", "add", f"{machine.address}/24", "dev", "fcgwt1")
    machine.exec("ip", "link", "set", "fcgwt1", "up")
    machine.exec("ip", "link", "set", "lo", "up")
    return machine


# ---- loopback: no namespaces needed ------------------------------------------------------------

def case_loopback(bin_dir, wine_run):
    """Servers on this machine's loopback, for machines without namespaces: turns by weight, a
    port nobody listens on and a killed server passed over, and the check's verdicts."""
    from peer_support import free_port
    from netns_support import go_program
    with site_folder("fcg-loopback-") as (work, docroot):
        shutil.copy(os.path.join(HERE, "node.php"), os.path.join(docroot, "node.php"))
        program = go_program(work)
        ports = [free_port(), free_port(), free_port()]
        servers = {}
        for name, port in (("one", ports[0]), ("two", ports[1])):
            servers[name] = subprocess.Popen([program, name, f"127.0.0.1:{port}", os.path.join(work, name + ".log")],
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
        try:
            for port in ports[:2]:
                wait_for_port(port, "the Go server")
            lines = [f"127.0.0.1:{ports[0]} weight=2", f"localhost:{ports[1]}", f"127.0.0.1:{ports[2]}",
                     "127.0.0.1", "no-such-host.invalid:9000"]
            # A Servers value written as a plain text is no list: that subkey has no AppPath either.
            text_servers = (".txt", {"Servers": f"127.0.0.1:{ports[1]}"})
            site = start_site(bin_dir, wine_run, work, docroot, "loopback", lines, more=[text_servers], FailTimeout=30,
                              HealthInterval=0)
            try:
                outcomes = [get(site.port, f"/node.php?id={i}") for i in range(30)]
                names = [o[3] for o in outcomes]
                check(all(o[2] == 200 for o in outcomes), "every request served, the dead port passed over")
                check(names.count("one") == 20 and names.count("two") == 10,
                      f"turns by weight: {names.count('one')} and {names.count('two')} of 30")
                errors = site.errors()
                check("the Servers line [127.0.0.1] is left out: [127.0.0.1] has no port" in errors,
                      "a malformed line is left out with a line that says why")
                check("the server the name [no-such-host.invalid] is not known" in errors,
                      "a name that is not known is left out with a line")
                check(f"Server [127.0.0.1:{ports[2]}] of application [.php] is down for 30 s" in errors,
                      "the dead port is down after its first refused connect")
                servers.pop("one").kill()
                outcomes = [get(site.port, f"/node.php?id=k{i}") for i in range(10)]
                check(all(o[2] == 200 and o[3] == "two" for o in outcomes), "a killed server passed over")
                report = subprocess.run([wine_run, os.path.join(bin_dir, "fcgicheck.exe"), "--registry-root", site.root],
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
                text = report.stdout.decode("latin-1").replace("\r\n", "\n")
                check(report.returncode == 1, f"the check finds errors (exit {report.returncode})")
                check("Servers line [127.0.0.1] is left out" in text and "[no-such-host.invalid]" in text,
                      "the check names the malformed line and the unknown name as errors")
                check(f"server 127.0.0.1:{ports[0]}" in text and f"server 127.0.0.1:{ports[2]}" in text
                      and "does not answer FCGI_GET_VALUES" in text,
                      "the check warns of the servers that do not answer FCGI_GET_VALUES")
                check(f"127.0.0.1:{ports[1]} (localhost:{ports[1]}) weight 1: answers FCGI_GET_VALUES" in text,
                      "the check resolves each name and asks each server")
                check(re.search(r"\.txt: AppPath missing, and Servers .*REG_SZ", text) and
                      "store Servers as REG_MULTI_SZ" in text,
                      "the check says a Servers value of another type stands for nothing")
                if failures:
                    print(text)
                # A changed Servers value is applied while the server runs: the new list takes over.
                # (A reload refuses a configuration with a subkey that does not load: the .txt one goes first.)
                site.delete_subkey(".txt")
                servers["three"] = subprocess.Popen([program, "three", f"127.0.0.1:{ports[2]}",
                                                     os.path.join(work, "three.log")], stdin=subprocess.DEVNULL,
                                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                wait_for_port(ports[2], "the third Go server")
                site.change_values([(".php", {"Servers": [f"127.0.0.1:{ports[2]}"]})])
                check(wait_until(lambda: get(site.port, f"/node.php?id=r{time.time()}")[3] == "three", 60,
                                 "a request served by the server of the reloaded list"),
                      "a reload puts the changed Servers value in force")
                outcomes = [get(site.port, f"/node.php?id=n{i}") for i in range(10)]
                check(all(o[2] == 200 and o[3] == "three" for o in outcomes), "after the reload only the new list serves")
                check("Reload applied: 0 added, 1 changed" in site.errors(), "the reload names the changed application")
            finally:
                site.close()
        finally:
            for server in servers.values():
                server.kill()
                server.wait()
    return 0


CASES = {"spread": case_spread, "faults": case_faults, "slow": case_slow, "loopback": case_loopback}


def main():
    bin_dir, wine_run, case = sys.argv[1], sys.argv[2], sys.argv[3]
    if case != "loopback":
        skip_unless_allowed()
    status = CASES[case](bin_dir, wine_run)
    if status == SKIP:
        return SKIP
    print(f"{len(failures)} failed" if failures else f"netns {case}: every check passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
