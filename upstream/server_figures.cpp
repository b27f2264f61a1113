#include "upstream/server_figures.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace upstream {
namespace {

// One formatted piece appended; false when memory ran out or the piece did not fit its room.
bool appendFormatted(base::ByteBuffer& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool appendFormatted(base::ByteBuffer& out, const char* format, ...) {
  char piece[512];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(piece, sizeof piece, format, arguments);
  va_end(arguments);
  return length >= 0 && static_cast<size_t>(length) < sizeof piece && out.append(piece, static_cast<size_t>(length));
}

uint64_t allFailures(const ServerFigures& server) {
  uint64_t sum = 0;
  for (uint64_t count : server.failures) sum += count;
  return sum;
}

// "up", or "down 12 s (its connect was refused)", or "probing after 12 s down".
void stateWords(const ServerFigures& server, char* out, size_t room) {
  const unsigned long seconds = static_cast<unsigned long>(server.downForMs / 1000);
  switch (server.state) {
    case State::Up: std::snprintf(out, room, "up"); break;
    case State::Down: std::snprintf(out, room, "down for %lu s: %s", seconds, causeText(server.downCause)); break;
    case State::Probing: std::snprintf(out, room, "probing after %lu s down", seconds); break;
  }
}

bool appendFailureList(const ServerFigures& server, base::ByteBuffer& out, const char* format) {
  for (size_t cause = 0; cause < kCauses; ++cause)
    if (!appendFormatted(out, format, causeName(static_cast<Cause>(cause)), server.failures[cause])) return false;
  return true;
}

}  // namespace

void figuresOf(const Balancer& balancer, uint64_t nowMs, GroupFigures& out) {
  out.count = balancer.count();
  for (size_t i = 0; i < out.count; ++i) {
    const Server& server = balancer.server(i);
    ServerFigures& figures = out.servers[i];
    std::memcpy(figures.address, server.address, sizeof figures.address);
    std::memcpy(figures.line, server.line, sizeof figures.line);
    figures.weight = server.weight;
    figures.backup = server.backup;
    figures.state = server.state;
    figures.downCause = server.downCause;
    figures.downForMs = server.state == State::Up ? 0 : nowMs - server.downSinceMs;
    figures.busy = server.busy;
    figures.idle = server.idle;
    figures.cap = balancer.capOf(i);
    figures.requests = server.requests;
    std::memcpy(figures.failures, server.failures, sizeof figures.failures);
    figures.lastMinute = server.times.lastMinute(nowMs);
  }
}

bool appendServersText(const ServerList& list, base::ByteBuffer& out) {
  for (size_t i = 0; i < list.count; ++i) {
    const ServerFigures& s = list.servers[i];
    char state[160];
    stateWords(s, state, sizeof state);
    if (!appendFormatted(out,
                         "  server %s (%s) weight %lu%s: %s; busy %lu, idle %lu, at most %lu; requests %" PRIu64
                         ", failed %" PRIu64 "; answer time in the last minute: mean %lu ms, slowest %lu ms\n",
                         s.address, s.line, static_cast<unsigned long>(s.weight), s.backup ? " backup" : "", state,
                         static_cast<unsigned long>(s.busy), static_cast<unsigned long>(s.idle),
                         static_cast<unsigned long>(s.cap), s.requests, allFailures(s),
                         static_cast<unsigned long>(s.lastMinute.meanMs),
                         static_cast<unsigned long>(s.lastMinute.slowestMs)))
      return false;
    if (allFailures(s) != 0 && (!out.append("    failures:", 13) || !appendFailureList(s, out, " %s %" PRIu64) ||
                                !out.append('\n')))
      return false;
  }
  return true;
}

bool appendServersJson(const ServerList& list, base::ByteBuffer& out) {
  if (!out.append('[')) return false;
  for (size_t i = 0; i < list.count; ++i) {
    const ServerFigures& s = list.servers[i];
    if (!appendFormatted(out,
                         "%s{\"address\":\"%s\",\"configured\":\"%s\",\"weight\":%lu,\"backup\":%s,\"state\":\"%s\","
                         "\"down_cause\":\"%s\",\"down_for_ms\":%" PRIu64 ",\"busy\":%lu,\"idle\":%lu,"
                         "\"max_connections\":%lu,\"requests\":%" PRIu64 ",\"answer_ms_mean\":%lu,"
                         "\"answer_ms_slowest\":%lu,\"failures\":{",
                         i ? "," : "", s.address, s.line, static_cast<unsigned long>(s.weight),
                         s.backup ? "true" : "false", stateName(s.state),
                         s.state == State::Up ? "" : causeName(s.downCause), s.downForMs,
                         static_cast<unsigned long>(s.busy), static_cast<unsigned long>(s.idle),
                         static_cast<unsigned long>(s.cap), s.requests,
                         static_cast<unsigned long>(s.lastMinute.meanMs),
                         static_cast<unsigned long>(s.lastMinute.slowestMs)))
      return false;
    for (size_t cause = 0; cause < kCauses; ++cause)
      if (!appendFormatted(out, "%s\"%s\":%" PRIu64, cause ? "," : "", causeName(static_cast<Cause>(cause)),
                           s.failures[cause]))
        return false;
    if (!out.append("}}", 2)) return false;
  }
  return out.append(']');
}

bool appendServersHtml(const ServerList& list, base::ByteBuffer& out) {
  static const char kHead[] =
      "<table class=\"servers\"><tr><th>server</th><th>weight</th><th>state</th><th>busy</th><th>idle</th>"
      "<th>requests</th><th>failed</th><th>answer ms (mean / slowest, last minute)</th></tr>";
  if (!out.append(kHead, sizeof kHead - 1)) return false;
  for (size_t i = 0; i < list.count; ++i) {
    const ServerFigures& s = list.servers[i];
    char state[160];
    stateWords(s, state, sizeof state);
    if (!appendFormatted(out,
                         "<tr class=\"%s\"><td>%s<br><small>%s</small></td><td>%lu%s</td><td>%s</td><td>%lu</td>"
                         "<td>%lu</td><td>%" PRIu64 "</td><td>%" PRIu64 "</td><td>%lu / %lu</td></tr>",
                         stateName(s.state), s.address, s.line, static_cast<unsigned long>(s.weight),
                         s.backup ? " backup" : "", state, static_cast<unsigned long>(s.busy),
                         static_cast<unsigned long>(s.idle), s.requests, allFailures(s),
                         static_cast<unsigned long>(s.lastMinute.meanMs),
                         static_cast<unsigned long>(s.lastMinute.slowestMs)))
      return false;
  }
  static const char kEnd[] = "</table>";
  return out.append(kEnd, sizeof kEnd - 1);
}

namespace {

struct ServerMetric {
  const char* name;
  const char* type;
  const char* help;
  // Appends the family's samples of one server; `labels` its label set.
  bool (*samples)(const ServerFigures& server, const char* labels, base::ByteBuffer& out);
};

const ServerMetric kServerMetrics[] = {
    {"fastcgi_server_up", "gauge", "1 while the server takes requests; 0 while it is down or probed.",
     [](const ServerFigures& s, const char* labels, base::ByteBuffer& out) {
       return appendFormatted(out, "fastcgi_server_up{%s} %d\n", labels, s.state == State::Up ? 1 : 0);
     }},
    {"fastcgi_server_weight", "gauge", "The server's weight (Servers).",
     [](const ServerFigures& s, const char* labels, base::ByteBuffer& out) {
       return appendFormatted(out, "fastcgi_server_weight{%s} %lu\n", labels, static_cast<unsigned long>(s.weight));
     }},
    {"fastcgi_server_connections", "gauge", "Connections to the server, busy with a request or kept idle.",
     [](const ServerFigures& s, const char* labels, base::ByteBuffer& out) {
       return appendFormatted(out, "fastcgi_server_connections{%s,use=\"busy\"} %lu\n", labels,
                              static_cast<unsigned long>(s.busy)) &&
              appendFormatted(out, "fastcgi_server_connections{%s,use=\"idle\"} %lu\n", labels,
                              static_cast<unsigned long>(s.idle));
     }},
    {"fastcgi_server_requests", "counter", "Requests the server answered.",
     [](const ServerFigures& s, const char* labels, base::ByteBuffer& out) {
       return appendFormatted(out, "fastcgi_server_requests_total{%s} %" PRIu64 "\n", labels, s.requests);
     }},
    {"fastcgi_server_failures", "counter", "Failures of the server, by cause.",
     [](const ServerFigures& s, const char* labels, base::ByteBuffer& out) {
       for (size_t cause = 0; cause < kCauses; ++cause)
         if (!appendFormatted(out, "fastcgi_server_failures_total{%s,cause=\"%s\"} %" PRIu64 "\n", labels,
                              causeName(static_cast<Cause>(cause)), s.failures[cause]))
           return false;
       return true;
     }},
    {"fastcgi_server_answer_seconds_mean", "gauge", "The mean time of the answers of the last minute.",
     [](const ServerFigures& s, const char* labels, base::ByteBuffer& out) {
       return appendFormatted(out, "fastcgi_server_answer_seconds_mean{%s} %.3f\n", labels,
                              s.lastMinute.meanMs / 1000.0);
     }},
    {"fastcgi_server_answer_seconds_slowest", "gauge", "The slowest answer of the last minute.",
     [](const ServerFigures& s, const char* labels, base::ByteBuffer& out) {
       return appendFormatted(out, "fastcgi_server_answer_seconds_slowest{%s} %.3f\n", labels,
                              s.lastMinute.slowestMs / 1000.0);
     }},
};

}  // namespace

bool appendServersMetrics(const ServerList* lists, size_t count, base::ByteBuffer& out) {
  for (const ServerMetric& metric : kServerMetrics) {
    bool headed = false;
    for (size_t l = 0; l < count; ++l)
      for (size_t i = 0; i < lists[l].count; ++i) {
        if (!headed && !appendFormatted(out, "# TYPE %s %s\n# HELP %s %s\n", metric.name, metric.type, metric.name,
                                        metric.help))
          return false;
        headed = true;
        char labels[320];
        std::snprintf(labels, sizeof labels, "%s,server=\"%s\"", lists[l].labels, lists[l].servers[i].address);
        if (!metric.samples(lists[l].servers[i], labels, out)) return false;
      }
  }
  return true;
}

}  // namespace upstream
