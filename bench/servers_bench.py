#!/usr/bin/env python3
"""An application's servers on other machines (a Servers value), measured on the tests' network of
namespaces (tests/netns/netns_support.py): requests/s of a CPU-bound application with 1, 2 and 3
servers, each server one "machine" of one core (Go's net/http/fcgi with GOMAXPROCS=1, spin=N rounds
of SHA-256 a request); then the requests lost in each fault with 3 servers and 64 clients: a server
killed, a server partitioned (nftables drops its packets). Prints Markdown tables.

usage: servers_bench.py BIN_DIR WINE_RUN [--seconds N] [--spin N]
Needs root (network namespaces); says so and exits 0 otherwise.
"""
import argparse
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "netns"))
from netns_support import Load, Network, wait_until  # noqa: E402
from native_peers import ConfiguredSite, site_folder  # noqa: E402

VALUES = {"ConnectTimeout": 1, "QueueTimeout": 5, "ActivityTimeout": 5, "FailTimeout": 5, "HealthInterval": 1,
          "MaxFails": 1}


def site_for(args, work, docroot, name, machines):
    return ConfiguredSite(args.bin_dir, args.wine_run, work, docroot, name,
                          [("", VALUES), (".php", {"Servers": [f"{m.address}:9000" for m in machines],
                                                   "DocumentRoot": docroot})])


def start_one_core(machine, name):
    os.environ["GOMAXPROCS"] = "1"
    try:
        machine.start_go(name)
    finally:
        del os.environ["GOMAXPROCS"]


def rate(args, site, clients):
    with Load(site.port, clients, query=f"spin={args.spin}", seconds=args.seconds) as load:
        load.finish()
    outcomes = load.snapshot()
    served = sum(1 for o in outcomes if o[3] == 200)
    return served / args.seconds, len(outcomes) - served


def scaling(args, net, work, docroot):
    print("| servers | clients | requests/s | failed | against 1 server |")
    print("|---:|---:|---:|---:|---:|")
    first = None
    for count in (1, 2, 3):
        os.makedirs(os.path.join(work, str(count)), exist_ok=True)
        site = site_for(args, os.path.join(work, str(count)), docroot, f"bench-servers-{count}", net.machines[:count])
        try:
            rate(args, site, 8)  # warm: connections made, servers' first answers
            per_second, failed = rate(args, site, 16)
        finally:
            site.close()
        first = first or per_second
        print(f"| {count} | 16 | {per_second:.0f} | {failed} | {per_second / first:.2f}x |", flush=True)


def fault(args, net, work, docroot, what):
    os.makedirs(os.path.join(work, what), exist_ok=True)
    site = site_for(args, os.path.join(work, what), docroot, f"bench-{what}", net.machines)
    victim = net.machines[0]
    try:
        with Load(site.port, 64, query="sleep=20", seconds=60) as load:
            wait_until(lambda: len(load.snapshot()) >= 2000, 30, "2000 requests before the fault")
            at = time.time()
            victim.kill() if what == "killed" else victim.partition()
            wait_until(lambda: len([o for o in load.snapshot() if o[1] > at + 8]) >= 500, 40, "requests after it")
            load.stop()
        outcomes = load.snapshot()
        reached = victim.requests_seen()
        failed = [o for o in outcomes if o[3] != 200]
        in_flight = [o for o in outcomes if o[0] in reached and o[1] < at <= o[2]]
        print(f"| {what} | {len(outcomes)} | {len(failed)} | {sum(1 for o in failed if o[0] in reached)} | "
              f"{len(in_flight)} | {sum(1 for o in outcomes if o[1] > at + 2 and o[3] != 200)} |", flush=True)
    finally:
        site.close()
        if what == "partitioned":
            victim.heal()
        victim.kill()
        start_one_core(victim, "a")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("wine_run")
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--spin", type=int, default=100000)
    args = parser.parse_args()
    if os.geteuid() != 0 or not shutil.which("nft"):
        print("servers_bench: needs root and nftables (network namespaces); not measured")
        return 0
    with Network("b", 4, 3) as net, site_folder("fcg-bench-servers-") as (work, docroot):
        open(os.path.join(docroot, "node.php"), "w").close()
        for machine, name in zip(net.machines, "abc"):
            start_one_core(machine, name)
        print(f"== servers on other machines: spin={args.spin}, {args.seconds} s a row, one core a server")
        scaling(args, net, work, docroot)
        print()
        print("| fault (3 servers, 64 clients) | requests | failed | failed, in its log | in its log and in flight "
              "| failed, begun 2 s after |")
        print("|---|---:|---:|---:|---:|---:|")
        fault(args, net, work, docroot, "killed")
        fault(args, net, work, docroot, "partitioned")
    return 0


if __name__ == "__main__":
    sys.exit(main())
