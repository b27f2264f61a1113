#!/usr/bin/env python3
"""The status page as a monitoring system reads it: nshttpd.exe with fastcgi.dll (under Wine) serves
/fcgi-status?openmetrics after a few requests to a pool of two echo processes, and the page is read
with the OpenMetrics parser of the Prometheus client library: every family typed and described, the
requests counted under their application's labels, a subkey's name with a quote in it a label value
like any other, and the page ended by "# EOF".

usage: status_openmetrics.py BIN_DIR WINE_RUN
Exit status 77 means the parser is not installed (the test is skipped).
"""
import os
import sys
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from native_peers import ConfiguredSite, check, failures, site_folder, verdict, windows_path  # noqa: E402
from peer_support import SKIP  # noqa: E402

try:
    from prometheus_client.openmetrics.parser import text_string_to_metric_families
except ImportError:
    text_string_to_metric_families = None

QUOTED_NAME = 'say "hi".fcgi'
REQUESTS = 5


def metrics_site(bin_dir, wine_run, work, docroot):
    """The module with a pool of two echo processes and an application that never starts, whose
    subkey's name holds quotes; the status page at /fcgi-status."""
    bind_path = f"status-metrics-{os.getpid()}"
    site = ConfiguredSite(bin_dir, wine_run, work, docroot, "status-metrics", [
        ("echo.fcgi", {"AppPath": windows_path(os.path.join(bin_dir, "echo.exe")), "BindPath": bind_path,
                       "StartServers": 2}),
        (QUOTED_NAME, {"AppPath": "C:\\no\\such.exe", "BindPath": "localhost:1", "StartServers": 0}),
    ], ("--status", "/fcgi-status"))
    site.bind_path = bind_path
    return site


def samples_by_name(families):
    samples = {}
    for family in families:
        for sample in family.samples:
            samples.setdefault(sample.name, []).append(sample)
    return samples


def check_page(text, bind_path):
    check(text.endswith("# EOF\n"), "the page ends with # EOF")
    families = {family.name: family for family in text_string_to_metric_families(text)}
    for name, kind in (("fastcgi_uptime_seconds", "gauge"), ("fastcgi_processes_alive", "gauge"),
                       ("fastcgi_connections_busy", "gauge"), ("fastcgi_requests_served", "counter"),
                       ("fastcgi_requests_failed", "counter"), ("fastcgi_processes_started", "counter"),
                       ("fastcgi_process_requests_served", "counter")):
        family = families.get(name)
        check(family is not None and family.type == kind, f"{name} is a {kind} ({family and family.type})")
        check(family is not None and family.documentation != "", f"{name} has a HELP line")
    samples = samples_by_name(families.values())
    served = [s for s in samples.get("fastcgi_requests_served_total", []) if s.labels.get("application") == "echo.fcgi"]
    check(len(served) == 1, f"one served count for echo.fcgi ({len(served)})")
    if served:
        check(served[0].labels.get("bind_path") == bind_path and served[0].labels.get("kind") == "pipe",
              f"the pool's labels: {served[0].labels}")
        check(served[0].value >= REQUESTS, f"its {REQUESTS} requests counted ({served[0].value})")
    alive = [s for s in samples.get("fastcgi_processes_alive", []) if s.labels.get("application") == "echo.fcgi"]
    check(len(alive) == 1 and alive[0].value == 2, f"two processes alive ({alive and alive[0].value})")
    quoted = [s for s in samples.get("fastcgi_processes_alive", []) if s.labels.get("application") == QUOTED_NAME]
    check(len(quoted) == 1, "the subkey's name with quotes read back as written")
    causes = {s.labels.get("cause") for s in samples.get("fastcgi_requests_failed_total", [])}
    check({"connect", "time_limit", "busy", "client_gone", "other"} <= causes, f"failures by cause: {causes}")
    per_process = [s for s in samples.get("fastcgi_process_requests_served_total", [])
                   if s.labels.get("application") == "echo.fcgi"]
    check(len(per_process) == 2 and all(s.labels.get("pid", "").isdigit() for s in per_process),
          "each process of the pool with its id")
    check(sum(s.value for s in per_process) >= REQUESTS, "the processes' counts add up to the requests")


def main():
    bin_dir, wine_run = sys.argv[1:3]
    if text_string_to_metric_families is None:
        print("no prometheus_client on this machine: skipped")
        return SKIP
    with site_folder("status-metrics-") as (work, docroot):
        site = metrics_site(bin_dir, wine_run, work, docroot)
        try:
            for i in range(REQUESTS):
                status, _, body = site.request("GET", f"/echo.fcgi?n={i}")
                check(status == 200, f"request {i} served ({status}: {body[:200]!r})")
            url = f"http://127.0.0.1:{site.port}/fcgi-status?openmetrics"
            with urllib.request.urlopen(url, timeout=30) as response:
                kind = response.headers.get("content-type", "")
                check(kind.startswith("application/openmetrics-text; version=1.0.0"), f"served as OpenMetrics ({kind})")
                text = response.read().decode("utf-8")
            check_page(text, site.bind_path)
            if failures:
                print(text)
                print(site.errors())
        finally:
            site.close()
    return verdict("OpenMetrics page parsed as expected")


if __name__ == "__main__":
    sys.exit(main())
