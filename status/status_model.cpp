/*
 * Turns one status snapshot into a page of plain text, JSON, HTML or OpenMetrics, and reads from a
 * query string which page is wanted and how often it reloads. pageRequestOfQuery makes the
 * PageRequest, and renderStatus passes the snapshot and a Page, the writer over the caller's
 * buffer, to one of four renderers. Each renderer walks the applications and finds their processes
 * and servers as index ranges in the snapshot's shared lists. One table of counters gives the four
 * pages the same figures in the same order, and totalsOf sums through it too. A failed append is
 * remembered in the Page, so success is known only from the final result.
 */
#include "status/status_model.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "appmgr/failure_wording.h"
#include "appmgr/restart_guard.h"
#include "base/ascii.h"
#include "os_win32/bind_path.h"

namespace status {
namespace {

// How the OpenMetrics page names and types a figure.
enum class MetricType { Gauge, Counter };

// A family is recognised by its address, not by its name: isFailureCount and metricsCounters
// compare pointers, so counters of one family must point at the same object.
struct MetricFamily {
  const char* name;  // a counter's samples carry "_total" after it
  MetricType type;
  // Written raw on the one HELP line, so it must hold no line break and nothing that needs
  // escaping.
  const char* help;
};

// A gauge because the figure falls again when a request ends; a counter would tell a monitoring
// system that it only grows.
constexpr MetricFamily kBusyMetric{"fastcgi_connections_busy", MetricType::Gauge,
                                  "Connections to the application carrying a request now."};
constexpr MetricFamily kIdleMetric{"fastcgi_connections_idle", MetricType::Gauge,
                                  "Connections to the application kept open and waiting now."};
constexpr MetricFamily kWaitingMetric{"fastcgi_requests_waiting", MetricType::Gauge,
                                  "Requests waiting now for a free process."};
constexpr MetricFamily kServedMetric{"fastcgi_requests_served", MetricType::Counter, "Requests whose answer was sent."};
constexpr MetricFamily kResentMetric{"fastcgi_requests_resent", MetricType::Counter,
                                  "Requests sent again after a kept connection was found closed."};
// Shared by seven rows of kCounterFields, which differ in their cause label. A monitoring system
// can sum over the label to get the failures of a pool as a whole.
constexpr MetricFamily kFailedMetric{"fastcgi_requests_failed", MetricType::Counter, "Requests that failed, by cause."};
constexpr MetricFamily kStartedMetric{"fastcgi_processes_started", MetricType::Counter, "Processes started."};
// The figure behind this one does not come from copyPoolCounters like its neighbours: the
// collector fills processesEnded from the application's own count of endings.
constexpr MetricFamily kEndedMetric{"fastcgi_processes_ended", MetricType::Counter,
                                  "Processes that ended, whoever caused it."};
constexpr MetricFamily kEndedOnTheirOwnMetric{"fastcgi_processes_ended_on_their_own", MetricType::Counter,
                                  "Processes that ended without being told to."};
constexpr MetricFamily kToldToStopMetric{"fastcgi_processes_told_to_stop", MetricType::Counter,
                                  "Processes the module told to stop."};
constexpr MetricFamily kKilledMetric{"fastcgi_processes_killed", MetricType::Counter,
                                  "Processes the module ended by force."};

// Every counter of a pool, in the order each page shows them: the text page's label, the HTML
// page's column and the JSON page's key.
struct CounterField {
  const char* label;
  const char* key;
  // A pointer to member lets one loop read, print or add up each counter as
  // counters.*field.member. A counter without a row here is missing from the pages and from the
  // totals alike.
  uint64_t PoolCounters::*member;
  // Its OpenMetrics family and, for a failure, its cause label.
  const MetricFamily* family;
  // Null for a family with a single sample per application; metricsCounters then writes no cause
  // label.
  const char* cause;
};

// Rows of one family must stay next to each other. metricsCounters writes a family's TYPE and HELP
// lines when the family changes from one row to the next, so a failure row moved elsewhere would
// have them written twice and split the family's samples.
constexpr CounterField kCounterFields[] = {
    {"connections busy", "connections_busy", &PoolCounters::busy, &kBusyMetric, nullptr},
    {"connections idle", "connections_idle", &PoolCounters::idle, &kIdleMetric, nullptr},
    {"requests waiting", "requests_waiting", &PoolCounters::waiting, &kWaitingMetric, nullptr},
    {"requests served", "requests_served", &PoolCounters::requestsServed, &kServedMetric, nullptr},
    {"requests resent", "requests_resent", &PoolCounters::requestsResent, &kResentMetric, nullptr},
    {"failed, connect", "failed_connect", &PoolCounters::failedConnect, &kFailedMetric, "connect"},
    {"failed, time limit", "failed_time_limit", &PoolCounters::failedTimeLimit, &kFailedMetric, "time_limit"},
    {"failed, busy", "failed_busy", &PoolCounters::failedBusy, &kFailedMetric, "busy"},
    {"failed, client gone", "failed_client_gone", &PoolCounters::failedClientGone, &kFailedMetric, "client_gone"},
    {"failed, crash-loop wait", "failed_crash_loop_wait", &PoolCounters::failedCrashLoopWait, &kFailedMetric,
     "crash_loop_wait"},
    {"failed, body too large", "failed_body_too_large", &PoolCounters::failedTooLarge, &kFailedMetric, "body_too_large"},
    {"failed, other", "failed_other", &PoolCounters::failedOther, &kFailedMetric, "other"},
    {"processes started", "processes_started", &PoolCounters::processesStarted, &kStartedMetric, nullptr},
    {"processes ended", "processes_ended", &PoolCounters::processesEnded, &kEndedMetric, nullptr},
    {"ended on their own", "ended_on_their_own", &PoolCounters::endedOnTheirOwn, &kEndedOnTheirOwnMetric, nullptr},
    {"told to stop", "told_to_stop", &PoolCounters::toldToStop, &kToldToStopMetric, nullptr},
    {"killed", "killed", &PoolCounters::killed, &kKilledMetric, nullptr},
};

// These words go into the JSON, HTML and label values without escaping, so they must stay plain
// ASCII without quotes, backslashes or markup characters.
const char* kindWord(PoolKind kind) {
  switch (kind) {
    case PoolKind::Pipe: return "pipe";
    case PoolKind::Tcp: return "tcp";
    case PoolKind::Template: return "template";
    case PoolKind::Instance: return "instance";
  }
  // Reached only by a value outside the enumerators; it keeps a result on every path.
  return "pipe";
}

const char* stateWord(ProcessState state) {
  switch (state) {
    case ProcessState::Running: return "running";
    case ProcessState::Stopping: return "stopping";
    case ProcessState::Ended: return "ended";
  }
  return "running";
}

// Rounds down: 1999 ms is shown as 1 and 999 ms as 0.
uint64_t wholeSeconds(uint64_t ms) { return ms / 1000; }

// How a text from the configuration is written into a page.
enum class Escape {
  Text,  // control characters as '?', so that a value stays on its line
  Json,  // the inside of a JSON string
  Html,  // element content and attribute values
  Label, // an OpenMetrics label value: UTF-8, with '\\' and '"' escaped
};

// A page being written into a buffer; the first failed growth sticks, so that the writers need not
// check each piece.
class Page {
 public:
  // The buffer belongs to the caller and must outlive the Page. Whatever it held is dropped here,
  // so a buffer can be used again after an abandoned attempt.
  explicit Page(base::ByteBuffer& out) : out_(out) { out_.clear(); }

  bool ok() const { return ok_; }

  // Nothing is escaped here, so this is for literals, fixed words and text formatted by the module
  // itself. Texts from the configuration or from a client go through escaped or escapedRequest.
  Page& raw(const char* text) { return bytes(text, std::strlen(text)); }

  Page& number(uint64_t value) {
    // The largest 64-bit value has 20 digits, so the digits and the terminator fit and snprintf's
    // length is the true count.
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    return bytes(digits, static_cast<size_t>(length));
  }

  // [servers] What one of upstream/server_figures' renderings appends.
  template <typename Render>
  Page& rendered(Render render) {
    // The rendering fills a buffer of its own, which is then copied behind what the page already
    // holds. After an earlier failure the render is not called at all, and a render that returns
    // false fails the whole page.
    base::ByteBuffer piece;
    ok_ = ok_ && render(piece) && out_.append(piece.data(), piece.size());
    return *this;
  }

  Page& escaped(const char* text, Escape escape) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) escapedByte(*c, escape);
    return *this;
  }

  // A text of the client's: at most kShownRequestChars of it, then "..." when there is more.
  Page& escapedRequest(const char* text, Escape escape) {
    size_t shown = 0;
    // The limit is tested before the next character is written, so a text of exactly
    // kShownRequestChars ends without dots. It counts bytes of the input, not of the output: a
    // quote that becomes two characters in JSON still counts as one.
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c, ++shown) {
      if (shown == kShownRequestChars) return raw("...");
      escapedByte(*c, escape);
    }
    return *this;
  }

 private:
  Page& bytes(const char* data, size_t count) {
    // The short circuit stops appending after the first failure, so no later piece can land behind
    // a gap.
    ok_ = ok_ && out_.append(data, count);
    return *this;
  }

  // The byte has to be unsigned: as a signed char, anything from 0x80 up would be negative, fail
  // the >= 0x80 tests and come out as a wrong number in the references.
  void escapedByte(unsigned char c, Escape escape) {
    const bool control = base::isAsciiControl(c);
    char reference[12];
    switch (escape) {
      case Escape::Text:
        // Bytes from 0x80 up pass unchanged, so the text page carries them in whatever encoding
        // the value came in.
        bytes(control ? "?" : reinterpret_cast<const char*>(&c), 1);
        return;
      case Escape::Json:
        // A quote would end the string and a backslash would start an escape, so each gets a
        // backslash in front.
        if (c == '"' || c == '\\') {
          const char pair[2] = {'\\', static_cast<char>(c)};
          bytes(pair, 2);
        } else if (control || c >= 0x80) {
          std::snprintf(reference, sizeof reference, "\\u%04X", c);
          raw(reference);
        } else {
          bytes(reinterpret_cast<const char*>(&c), 1);
        }
        return;
      case Escape::Html:
        // A character reference to a control character is not valid HTML, so a question mark
        // stands in for it.
        if (control) {
          raw("?");
        } else if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c >= 0x80) {
          // A numeric reference serves both the markup characters and the bytes from 0x80 up: '<'
          // becomes &#60; and 0xE9 becomes &#233;. Both quotes are covered, so the result also
          // fits inside an attribute value.
          std::snprintf(reference, sizeof reference, "&#%u;", static_cast<unsigned>(c));
          raw(reference);
        } else {
          bytes(reinterpret_cast<const char*>(&c), 1);
        }
        return;
      case Escape::Label:
        // A raw line feed would break the sample line in two, as the format is read line by line.
        if (control) {
          raw("?");
        } else if (c == '"' || c == '\\') {
          const char pair[2] = {'\\', static_cast<char>(c)};
          bytes(pair, 2);
        } else if (c >= 0x80) {
          // A byte above 0x7F is a Latin-1 character: two bytes in UTF-8.
          const char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
          // For 0xE9 the upper two bits give 0xC0 | 3 = 0xC3 and the lower six give 0x80 | 0x29 =
          // 0xA9, the UTF-8 form of that character.
          bytes(utf8, 2);
        } else {
          bytes(reinterpret_cast<const char*>(&c), 1);
        }
        return;
    }
  }

  base::ByteBuffer& out_;
  // Goes from true to false at most once and is never set back, so one look at ok() after the last
  // piece covers the whole page.
  bool ok_ = true;
};

// The exit code as the log lines write it: "2", "3221225477 (0xC0000005)", ...
void writeExitCode(Page& page, uint32_t exitCode) {
  char text[96];
  formatExitCode(exitCode, text, sizeof text);
  page.raw(text);
}

// An application's title on the text page: its name, or for an instance its script (else its
// bind path).
const char* titleOf(const ApplicationStatus& application) {
  // kindOfPool calls a pool an instance when it has no name but has a bind path, so for that kind
  // the name would be an empty title, while the bind path is there as a last resort.
  if (application.kind != PoolKind::Instance) return application.name;
  return application.script[0] ? application.script : application.bindPath;
}

// [servers] An application's servers on other machines, as upstream/server_figures renders them.
upstream::ServerList serversOf(const Snapshot& snapshot, const ApplicationStatus& application, const char* labels = "") {
  // Without servers, firstServer may equal the length of the shared list, as the collector sets it
  // before appending. Returning early avoids indexing past the end. Otherwise the list only points
  // into the snapshot and at the labels, and both must outlive it.
  if (application.serverCount == 0) return upstream::ServerList{};
  return upstream::ServerList{&snapshot.servers[application.firstServer], application.serverCount, labels};
}

// --- text -----------------------------------------------------------------------------------

void textLine(Page& page, const char* label, uint64_t value) { page.raw(label).raw(": ").number(value).raw("\n"); }

// The overload for texts. It escapes its value but not its label, so the label has to be a
// literal.
void textLine(Page& page, const char* label, const char* configText) {
  page.raw(label).raw(": ").escaped(configText, Escape::Text).raw("\n");
}

void textCounters(Page& page, const PoolCounters& counters) {
  for (const CounterField& field : kCounterFields) textLine(page, field.label, counters.*field.member);
}

void textProcess(Page& page, const ProcessStatus& process) {
  page.raw("process ").number(process.processId).raw(": ").raw(stateWord(process.state));
  // The argument is evaluated first, so " with exit code " is on the page before writeExitCode
  // adds the number. raw returns the same Page.
  if (process.state == ProcessState::Ended) writeExitCode(page.raw(" with exit code "), process.exitCode);
  page.raw(", up ").number(wholeSeconds(process.upMs)).raw(" s, ").raw(process.counters.busy ? "busy" : "idle");
  page.raw(", requests served ").number(process.counters.requestsServed);
  // Tests the request text and not the busy flag: the collector reads the two at different
  // moments, so a process can be shown as busy without a request, or as idle with one.
  if (process.request[0] != '\0') {
    page.raw(", serving \"").escapedRequest(process.request, Escape::Text).raw("\" for ");
    page.number(wholeSeconds(process.requestMs)).raw(" s");
  }
  page.raw("\n");
}

void textApplication(Page& page, const Snapshot& snapshot, const ApplicationStatus& application) {
  // The line feed at the start of the label leaves a blank line before each block.
  textLine(page, application.kind == PoolKind::Instance ? "\ninstance" : "\napplication", titleOf(application));
  textLine(page, "kind", kindWord(application.kind));
  textLine(page, "bind path", application.bindPath);
  textLine(page, "program", application.appPath);
  if (application.script[0]) textLine(page, "script", application.script);
  textLine(page, "start servers", application.startServers);
  textLine(page, "max servers", application.maxServers);
  textLine(page, "processes alive", aliveProcessesOf(snapshot, application));
  textCounters(page, application.counters);
  page.raw("last exit code: ");
  // The flag tells "no process has ended on its own yet" from a true exit code of 0.
  if (application.counters.hasLastExitCode)
    writeExitCode(page, application.counters.lastExitCode);
  else
    page.raw("none");
  page.raw("\ncrash-loop wait: ");
  if (application.restartWaitMs != 0)
    page.number(secondsUntil(application.restartWaitMs, 0)).raw(" s\n");
  else
    page.raw("none\n");
  // An application's processes are a run of processCount entries from firstProcess on, in the list
  // that the applications share. With a first of 3 and a count of 2, entries 3 and 4 are its own.
  for (size_t i = 0; i < application.processCount; ++i)
    textProcess(page, snapshot.processes[application.firstProcess + i]);
  // The lambda runs inside this call, so capturing the locals by reference is enough.
  page.rendered([&](base::ByteBuffer& out) {  // [servers]
    return upstream::appendServersText(serversOf(snapshot, application), out);
  });
}

void renderText(Page& page, const Snapshot& snapshot) {
  // Summed afresh from the snapshot for this page, so the totals always agree with the blocks
  // below them.
  const Totals totals = totalsOf(snapshot);
  page.raw("FastCGI status\n");
  textLine(page, "uptime seconds", wholeSeconds(snapshot.uptimeMs));
  textLine(page, "applications", totals.applications);
  textLine(page, "instances", totals.instances);
  textLine(page, "processes alive", totals.processesAlive);
  textCounters(page, totals.counters);
  for (const ApplicationStatus& application : snapshot.applications) textApplication(page, snapshot, application);
}

// --- JSON -----------------------------------------------------------------------------------

void jsonNumber(Page& page, const char* key, uint64_t value) { page.raw(",\"").raw(key).raw("\":").number(value); }

// Starts with a comma, as jsonNumber does, so it can only follow an earlier member. Each object's
// first member is therefore written by hand without one.
void jsonString(Page& page, const char* key, const char* configText) {
  page.raw(",\"").raw(key).raw("\":\"").escaped(configText, Escape::Json).raw("\"");
}

void jsonCounters(Page& page, const PoolCounters& counters) {
  for (const CounterField& field : kCounterFields) jsonNumber(page, field.key, counters.*field.member);
}

void jsonProcess(Page& page, const ProcessStatus& process) {
  // The first member, so without the comma that jsonNumber would put in front.
  page.raw("{\"pid\":").number(process.processId);
  page.raw(",\"state\":\"").raw(stateWord(process.state)).raw("\"");
  jsonNumber(page, "up_seconds", wholeSeconds(process.upMs));
  page.raw(",\"busy\":").raw(process.counters.busy ? "true" : "false");
  jsonNumber(page, "requests_served", process.counters.requestsServed);
  if (process.request[0] != '\0') {
    page.raw(",\"request\":\"").escapedRequest(process.request, Escape::Json).raw("\"");
    jsonNumber(page, "request_seconds", wholeSeconds(process.requestMs));
  } else {
    // The keys stay with null as their value, so that a reader finds the same members in each
    // process, whether it serves a request or not.
    page.raw(",\"request\":null,\"request_seconds\":null");
  }
  page.raw(",\"exit_code\":");
  // Null until the process has ended, because 0 is an exit code of its own.
  if (process.state == ProcessState::Ended)
    page.number(process.exitCode);
  else
    page.raw("null");
  page.raw("}");
}

void jsonApplication(Page& page, const Snapshot& snapshot, const ApplicationStatus& application) {
  page.raw("{\"name\":\"").escaped(application.name, Escape::Json).raw("\"");
  page.raw(",\"kind\":\"").raw(kindWord(application.kind)).raw("\"");
  jsonString(page, "bind_path", application.bindPath);
  jsonString(page, "program", application.appPath);
  // Written even when empty, unlike on the text and HTML pages, so the key is always there.
  jsonString(page, "script", application.script);
  jsonNumber(page, "start_servers", application.startServers);
  jsonNumber(page, "max_servers", application.maxServers);
  jsonNumber(page, "processes_alive", aliveProcessesOf(snapshot, application));
  jsonCounters(page, application.counters);
  page.raw(",\"last_exit_code\":");
  if (application.counters.hasLastExitCode)
    page.number(application.counters.lastExitCode);
  else
    page.raw("null");
  jsonNumber(page, "crash_loop_wait_seconds", secondsUntil(application.restartWaitMs, 0));
  // The words come from troubleOf as plain literals, which is why they can be written between the
  // quotes without escaping.
  const char* trouble = troubleOf(snapshot, application);
  page.raw(",\"trouble\":");
  if (trouble)
    page.raw("\"").raw(trouble).raw("\"");
  else
    page.raw("null");
  page.raw(",\"processes\":[");
  for (size_t i = 0; i < application.processCount; ++i)
    jsonProcess(page.raw(i ? "," : ""), snapshot.processes[application.firstProcess + i]);
  // The key is already on the page when the rendering runs, so the rendering has to supply a whole
  // JSON value even for an empty list.
  page.raw("],\"servers\":").rendered([&](base::ByteBuffer& out) {  // [servers]
    return upstream::appendServersJson(serversOf(snapshot, application), out);
  });
  page.raw("}");
}

void renderJson(Page& page, const Snapshot& snapshot) {
  const Totals totals = totalsOf(snapshot);
  page.raw("{\"uptime_seconds\":").number(wholeSeconds(snapshot.uptimeMs));
  // This opens the nested totals object with its first member; the members that follow bring their
  // own commas, and the brace is closed after the counters.
  page.raw(",\"totals\":{\"applications\":").number(totals.applications);
  jsonNumber(page, "instances", totals.instances);
  jsonNumber(page, "processes_alive", totals.processesAlive);
  jsonCounters(page, totals.counters);
  page.raw("},\"applications\":[");
  bool first = true;
  for (const ApplicationStatus& application : snapshot.applications) {
    // The separator goes before each object, so none trails after the last: a line feed before the
    // first, a comma and a line feed before the others. Without applications the array is simply
    // [].
    jsonApplication(page.raw(first ? "\n" : ",\n"), snapshot, application);
    first = false;
  }
  page.raw("]}\n");
}

// --- HTML -----------------------------------------------------------------------------------
//
// A block per application and instance, its figures in a grid that wraps to the width of the
// screen (the page stays within 1200 px), a pool that needs looking at marked in red with why.

constexpr char kHtmlStyle[] =
    "<style>body{font-family:sans-serif;max-width:1180px;margin:8px auto;padding:0 8px;color:#222}"
    "h1{font-size:1.4em;margin:8px 0}h2{font-size:1.1em;margin:2px 0 4px;overflow-wrap:anywhere}"
    "section{border:1px solid #bbb;border-left:6px solid #3a3;border-radius:4px;margin:0 0 10px;padding:4px 10px}"
    "section.failing{border-left-color:#c00;background:#fff6f6}section.module{border-left-color:#888}"
    ".mark{font-size:.8em;font-weight:normal;margin-left:10px;padding:1px 6px;border-radius:3px;background:#3a3;"
    "color:#fff}.failing .mark{background:#c00}"
    "dl{display:grid;grid-template-columns:repeat(auto-fill,minmax(175px,1fr));gap:1px 14px;margin:4px 0}"
    "dl.where{grid-template-columns:1fr}dl div{display:flex;justify-content:space-between;gap:8px;"
    "border-bottom:1px dotted #ddd;min-width:0}dt{color:#555;white-space:nowrap}"
    "dd{margin:0;text-align:right;overflow-wrap:anywhere;min-width:0}dl.where dd{text-align:left;flex:1}"
    "dd.bad{color:#c00;font-weight:bold}"
    "table{border-collapse:collapse;margin:4px 0 2px;font-size:.9em}"
    "th,td{border:1px solid #ccc;padding:1px 6px;text-align:left}td.n{text-align:right}"
    "td.req{max-width:520px;overflow-wrap:anywhere}</style>\n";

void htmlHead(Page& page, uint32_t refreshSeconds) {
  page.raw("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>FastCGI status</title>\n");
  page.raw("<meta name=\"viewport\" content=\"width=device-width\">\n");
  // With 0 the tag is left out and the page stays as it was loaded.
  if (refreshSeconds != 0) page.raw("<meta http-equiv=\"refresh\" content=\"").number(refreshSeconds).raw("\">\n");
  // The declared UTF-8 holds for configured texts too, since escaping turns each byte from 0x80 up
  // into an ASCII reference.
  page.raw(kHtmlStyle).raw("</head><body>\n<h1>FastCGI status</h1>\n");
}

// One figure of a grid: its label and its value, in red when `bad`.
void htmlFigure(Page& page, const char* label, uint64_t value, bool bad = false) {
  page.raw("<div><dt>").raw(label).raw(bad ? "</dt><dd class=\"bad\">" : "</dt><dd>").number(value).raw("</dd></div>");
}
// The overload for texts: the value is escaped, the label is written as it stands.
void htmlFigure(Page& page, const char* label, const char* configText) {
  page.raw("<div><dt>").raw(label).raw("</dt><dd>").escaped(configText, Escape::Html).raw("</dd></div>");
}

// Goes by the family's address, so a new failure cause added to the table is marked in red without
// a change here.
bool isFailureCount(const CounterField& field) { return field.family == &kFailedMetric; }

void htmlCounters(Page& page, const PoolCounters& counters) {
  for (const CounterField& field : kCounterFields) {
    const uint64_t value = counters.*field.member;
    // Only a failure count above zero is red; a zero would otherwise mark every healthy pool.
    htmlFigure(page, field.label, value, isFailureCount(field) && value != 0);
  }
}

void htmlModule(Page& page, const Snapshot& snapshot) {
  const Totals totals = totalsOf(snapshot);
  page.raw("<section class=\"module\" id=\"module\"><h2>Module</h2>\n<dl>");
  htmlFigure(page, "uptime seconds", wholeSeconds(snapshot.uptimeMs));
  htmlFigure(page, "applications", totals.applications);
  htmlFigure(page, "instances", totals.instances);
  htmlFigure(page, "processes alive", totals.processesAlive);
  htmlCounters(page, totals.counters);
  page.raw("</dl></section>\n");
}

void htmlProcesses(Page& page, const Snapshot& snapshot, const ApplicationStatus& application) {
  // Leaves out the whole table, as a header row without processes would tell nothing. That also
  // covers a pool whose list the collector could not lock in time.
  if (application.processCount == 0) return;
  page.raw("<table class=\"processes\"><tr><th>process id</th><th>state</th><th>up seconds</th><th>activity</th>"
           "<th>requests served</th><th>request</th></tr>\n");
  for (size_t i = 0; i < application.processCount; ++i) {
    const ProcessStatus& process = snapshot.processes[application.firstProcess + i];
    page.raw("<tr><td class=\"n\">").number(process.processId).raw("</td><td>").raw(stateWord(process.state));
    // Adds to the state cell that is still open, giving for example "ended, exit code 2".
    if (process.state == ProcessState::Ended) writeExitCode(page.raw(", exit code "), process.exitCode);
    page.raw("</td><td class=\"n\">").number(wholeSeconds(process.upMs));
    page.raw("</td><td>").raw(process.counters.busy ? "busy" : "idle");
    page.raw("</td><td class=\"n\">").number(process.counters.requestsServed).raw("</td><td class=\"req\">");
    if (process.request[0] != '\0') {
      page.escapedRequest(process.request, Escape::Html).raw(" (").number(wholeSeconds(process.requestMs));
      page.raw(" s)");
    }
    page.raw("</td></tr>\n");
  }
  page.raw("</table>\n");
}

void htmlApplication(Page& page, const Snapshot& snapshot, const ApplicationStatus& application) {
  // One result decides both the colour of the block and the words in its mark, so the two cannot
  // disagree.
  const char* trouble = troubleOf(snapshot, application);
  page.raw(trouble ? "<section class=\"pool failing\">" : "<section class=\"pool\">");
  page.raw("<h2>").escaped(titleOf(application), Escape::Html);
  page.raw("<span class=\"mark\">").raw(trouble ? trouble : "ok").raw("</span></h2>\n<dl class=\"where\">");
  htmlFigure(page, "kind", kindWord(application.kind));
  htmlFigure(page, "bind path", application.bindPath);
  htmlFigure(page, "program", application.appPath);
  if (application.script[0]) htmlFigure(page, "script", application.script);
  page.raw("</dl>\n<dl>");
  htmlFigure(page, "start servers", application.startServers);
  htmlFigure(page, "max servers", application.maxServers);
  htmlFigure(page, "processes alive", aliveProcessesOf(snapshot, application));
  htmlCounters(page, application.counters);
  page.raw("<div><dt>last exit code</dt><dd>");
  if (application.counters.hasLastExitCode)
    writeExitCode(page, application.counters.lastExitCode);
  else
    page.raw("none");
  // Closes the exit code's cell and opens the next one, in red while a wait is running. The test
  // below must use the same condition, or the colour would not match the value.
  page.raw(application.restartWaitMs != 0 ? "</dd></div><div><dt>crash-loop wait</dt><dd class=\"bad\">"
                                          : "</dd></div><div><dt>crash-loop wait</dt><dd>");
  if (application.restartWaitMs != 0)
    page.number(secondsUntil(application.restartWaitMs, 0)).raw(" s");
  else
    page.raw("none");
  page.raw("</dd></div></dl>\n");
  htmlProcesses(page, snapshot, application);
  if (application.serverCount != 0)  // [servers]
    page.rendered([&](base::ByteBuffer& out) { return upstream::appendServersHtml(serversOf(snapshot, application), out); });
  page.raw("</section>\n");
}

void renderHtml(Page& page, const Snapshot& snapshot, uint32_t refreshSeconds) {
  htmlHead(page, refreshSeconds);
  // The module's block comes first with the sums over the pools, then one block for each
  // application in the snapshot's order.
  htmlModule(page, snapshot);
  for (const ApplicationStatus& application : snapshot.applications) htmlApplication(page, snapshot, application);
  page.raw("</body></html>\n");
}

// --- OpenMetrics ----------------------------------------------------------------------------
//
// Every family's samples stand together: a family is a pass over the applications (or their
// processes). The registry's texts are label values; the module's totals are left to the sums a
// monitoring system makes, so that no figure is counted twice there.

void metricHead(Page& page, const char* name, MetricType type, const char* help) {
  // TYPE and HELP carry the bare family name, while a counter's samples add "_total": "# TYPE
  // fastcgi_requests_served counter" heads samples named fastcgi_requests_served_total.
  page.raw("# TYPE ").raw(name).raw(type == MetricType::Counter ? " counter\n" : " gauge\n");
  page.raw("# HELP ").raw(name).raw(" ").raw(help).raw("\n");
}

// The sample's name and the labels that tell its application, left open for more labels.
void metricStart(Page& page, const char* name, MetricType type, const ApplicationStatus& application) {
  // Has to get the same type as the family's metricHead, since the suffix depends on it.
  page.raw(name).raw(type == MetricType::Counter ? "_total" : "");
  page.raw("{application=\"").escaped(titleOf(application), Escape::Label);
  page.raw("\",kind=\"").raw(kindWord(application.kind));
  // The brace stays open on purpose. The caller may add labels that begin with a comma, such as
  // ,pid="12", and must then call metricEnd, which closes the set and writes the value.
  page.raw("\",bind_path=\"").escaped(application.bindPath, Escape::Label).raw("\"");
}

void metricEnd(Page& page, uint64_t value) { page.raw("} ").number(value).raw("\n"); }

void metricPerApplication(Page& page, const Snapshot& snapshot, const char* name, const char* help,
                          uint64_t (*value)(const Snapshot&, const ApplicationStatus&)) {
  // The head is written even when the snapshot holds no applications; the family then simply has
  // no samples.
  metricHead(page, name, MetricType::Gauge, help);
  for (const ApplicationStatus& application : snapshot.applications) {
    metricStart(page, name, MetricType::Gauge, application);
    metricEnd(page, value(snapshot, application));
  }
}

void metricsCounters(Page& page, const Snapshot& snapshot) {
  const MetricFamily* current = nullptr;
  for (const CounterField& field : kCounterFields) {
    const MetricFamily& family = *field.family;
    // Writes the head once for a run of rows with the same family. The seven failure rows share
    // kFailedMetric, so only the first of them writes it, and the others add samples under it.
    if (&family != current) metricHead(page, family.name, family.type, family.help);
    current = &family;
    for (const ApplicationStatus& application : snapshot.applications) {
      metricStart(page, family.name, family.type, application);
      // Tells apart the samples of one application within the failure family, which would
      // otherwise have the same name and labels.
      if (field.cause) page.raw(",cause=\"").raw(field.cause).raw("\"");
      metricEnd(page, application.counters.*field.member);
    }
  }
}

void metricPerProcess(Page& page, const Snapshot& snapshot, const char* name, MetricType type, const char* help,
                      uint64_t (*value)(const ProcessStatus&)) {
  metricHead(page, name, type, help);
  for (const ApplicationStatus& application : snapshot.applications)
    for (size_t i = 0; i < application.processCount; ++i) {
      const ProcessStatus& process = snapshot.processes[application.firstProcess + i];
      metricStart(page, name, type, application);
      // The process id keeps the samples of one pool's processes apart, as their other labels are
      // the same.
      page.raw(",pid=\"").number(process.processId).raw("\"");
      metricEnd(page, value(process));
    }
}

// [servers] Each application's servers, its label set written as metricStart writes it.
void metricsServers(Page& page, const Snapshot& snapshot) {
  constexpr size_t kMostLists = 64;
  upstream::ServerList lists[kMostLists];
  // Each list points at the text in one of these buffers, so they must live until
  // appendServersMetrics has run below.
  base::ByteBuffer labels[kMostLists];
  size_t count = 0;
  for (const ApplicationStatus& application : snapshot.applications) {
    // Applications without servers take no place. Once the 64 places are full, further
    // applications are left out of the server samples only; their other samples are not affected.
    if (application.serverCount == 0 || count == kMostLists) continue;
    Page label(labels[count]);
    label.raw("application=\"").escaped(titleOf(application), Escape::Label).raw("\"");
    // The terminator is appended because the list takes the labels as a plain C string. If memory
    // runs out here, this application is passed over and the page goes on; count stays, so the
    // next one uses the same buffer, which its Page clears first.
    if (!label.ok() || !labels[count].append('\0')) continue;
    lists[count] = serversOf(snapshot, application, labels[count].chars());
    ++count;
  }
  page.rendered([&](base::ByteBuffer& out) { return upstream::appendServersMetrics(lists, count, out); });
}

void renderOpenMetrics(Page& page, const Snapshot& snapshot) {
  // Only the numbers of applications and instances are used from here; the summed counters are not
  // written.
  const Totals totals = totalsOf(snapshot);
  metricHead(page, "fastcgi_uptime_seconds", MetricType::Gauge, "Seconds since the module loaded.");
  page.raw("fastcgi_uptime_seconds ").number(wholeSeconds(snapshot.uptimeMs)).raw("\n");
  metricHead(page, "fastcgi_applications", MetricType::Gauge, "Configured applications and templates.");
  page.raw("fastcgi_applications ").number(totals.applications).raw("\n");
  metricHead(page, "fastcgi_instances", MetricType::Gauge, "Per-script instances made from templates.");
  page.raw("fastcgi_instances ").number(totals.instances).raw("\n");
  // The functions passed here capture nothing, which is what lets them turn into the plain
  // function pointers that the two metric loops take.
  metricPerApplication(page, snapshot, "fastcgi_processes_alive", "Processes that run now, a stopping one included.",
                       [](const Snapshot& s, const ApplicationStatus& a) { return aliveProcessesOf(s, a); });
  metricPerApplication(page, snapshot, "fastcgi_start_servers", "Processes the pool starts with (StartServers).",
                       [](const Snapshot&, const ApplicationStatus& a) { return uint64_t{a.startServers}; });
  metricPerApplication(page, snapshot, "fastcgi_max_servers", "Processes the pool may grow to (MaxServers).",
                       [](const Snapshot&, const ApplicationStatus& a) { return uint64_t{a.maxServers}; });
  metricPerApplication(page, snapshot, "fastcgi_crash_loop_wait_seconds",
                       "What is left of a wait after failures in a row; 0 without one.",
                       [](const Snapshot&, const ApplicationStatus& a) { return uint64_t{secondsUntil(a.restartWaitMs, 0)}; });
  metricPerApplication(page, snapshot, "fastcgi_failing",
                       "1 while the pool needs looking at: a crash-loop wait, no process, or a recent failure.",
                       [](const Snapshot& s, const ApplicationStatus& a) { return uint64_t{troubleOf(s, a) ? 1u : 0u}; });
  metricsCounters(page, snapshot);
  metricPerProcess(page, snapshot, "fastcgi_process_up_seconds", MetricType::Gauge, "Seconds since the process started.",
                   [](const ProcessStatus& p) { return wholeSeconds(p.upMs); });
  metricPerProcess(page, snapshot, "fastcgi_process_busy", MetricType::Gauge, "1 while the process serves a request.",
                   [](const ProcessStatus& p) { return uint64_t{p.counters.busy ? 1u : 0u}; });
  metricPerProcess(page, snapshot, "fastcgi_process_requests_served", MetricType::Counter,
                   "Requests the process has served.", [](const ProcessStatus& p) { return p.counters.requestsServed; });
  // Has to come before the end mark, like any other samples.
  metricsServers(page, snapshot);  // [servers]
  // OpenMetrics requires this as the last line; a reader treats a page without it as cut short, so
  // nothing may be written after it.
  page.raw("# EOF\n");
}

// Whether `item` stands whole among the '&'-separated items of `query`.
bool hasQueryItem(const char* query, const char* item) {
  const size_t length = std::strlen(item);
  for (const char* at = query; *at;) {
    const char* end = std::strchr(at, '&');
    if (!end) end = at + std::strlen(at);
    // The length is compared first, so that only a whole item counts. In "refresh=5&html" the
    // first item has 9 characters and is passed over, then "html" matches; "html5" or "html=1"
    // would not.
    if (static_cast<size_t>(end - at) == length && std::strncmp(at, item, length) == 0) return true;
    // Steps over the '&', or stays on the terminator so that the loop ends; one step further would
    // read past the text.
    at = *end ? end + 1 : end;
  }
  return false;
}

// The whole number of the item "name=digits" of the query (at most `largest`), or `otherwise`.
uint32_t numberItemOf(const char* query, const char* name, uint32_t otherwise, uint32_t largest) {
  const size_t length = std::strlen(name);
  for (const char* at = query; *at;) {
    const char* end = std::strchr(at, '&');
    if (!end) end = at + std::strlen(at);
    // The last condition asks for at least one character after the '=', so an empty "refresh=" is
    // passed over and the search goes on.
    if (std::strncmp(at, name, length) == 0 && at[length] == '=' && at + length + 1 < end) {
      uint64_t value = 0;
      const char* digit = at + length + 1;
      for (; digit < end && *digit >= '0' && *digit <= '9'; ++digit)
        if (value <= largest) value = value * 10 + static_cast<uint64_t>(*digit - '0');
      // Growth stops once the value is above the limit, so a long row of digits cannot overflow.
      // With a limit of 60, "999" goes 9, 99, stays at 99 and gives 60. An item with anything but
      // digits, such as "5x", does not reach its end here and is skipped, so a later item of that
      // name can still count.
      if (digit == end) return value < largest ? static_cast<uint32_t>(value) : largest;
    }
    at = *end ? end + 1 : end;
  }
  return otherwise;
}

}  // namespace

PoolKind kindOfPool(const char* name, const char* bindPath) {
  // The bind path is tested first, so a pool without one is a template whether or not it has a
  // name. Only then does an empty name mean an instance.
  if (!bindPath[0]) return PoolKind::Template;
  if (!name[0]) return PoolKind::Instance;
  return transport::IsTcpBindPath(bindPath) ? PoolKind::Tcp : PoolKind::Pipe;
}

// A process that was told to stop still counts until it has ended.
uint64_t aliveProcessesOf(const Snapshot& snapshot, const ApplicationStatus& application) {
  uint64_t alive = 0;
  for (size_t i = 0; i < application.processCount; ++i)
    if (snapshot.processes[application.firstProcess + i].state != ProcessState::Ended) ++alive;
  return alive;
}

namespace {
bool anyServerUp(const Snapshot& snapshot, const ApplicationStatus& application) {
  for (size_t i = 0; i < application.serverCount; ++i)
    if (snapshot.servers[application.firstServer + i].state == upstream::State::Up) return true;
  return false;
}
}  // namespace

// Null means that nothing is wrong. The first match wins, so the order ranks the causes when
// several apply. The results are literals that the JSON and HTML pages write unescaped, so a new
// one must hold no quotes, backslashes or markup characters.
const char* troubleOf(const Snapshot& snapshot, const ApplicationStatus& application) {
  if (application.restartWaitMs != 0) return "crash-loop wait";
  // A template is spared the tests for processes, servers and recent failures, but the test for a
  // crash-loop wait above still applies to it.
  if (application.kind == PoolKind::Template) return nullptr;
  // A pool set to start no processes may rightly have none, so only one with a start number is
  // reported.
  if (application.startServers != 0 && aliveProcessesOf(snapshot, application) == 0) return "no process running";
  if (application.serverCount != 0 && !anyServerUp(snapshot, application)) return "no server up";  // [servers]
  // The flag is needed because the age is also 0 for a pool that has never failed, which would
  // otherwise look like a failure just now.
  if (application.hasFailed && application.lastFailureAgoMs < kRecentFailureMs) return "requests failed in the last minute";
  return nullptr;
}

Totals totalsOf(const Snapshot& snapshot) {
  Totals totals;
  for (const ApplicationStatus& application : snapshot.applications) {
    // The conditional picks one of the two counts itself, not a copy, so the increment lands in
    // the totals. Templates count as applications.
    ++(application.kind == PoolKind::Instance ? totals.instances : totals.applications);
    totals.processesAlive += aliveProcessesOf(snapshot, application);
    // Only the counters in the table are added up. The last exit code and its flag are not in it,
    // as a sum of exit codes would mean nothing.
    for (const CounterField& field : kCounterFields)
      totals.counters.*field.member += application.counters.*field.member;
  }
  return totals;
}

PageRequest pageRequestOfQuery(const char* query) {
  PageRequest request;
  request.format = formatOfQuery(query);
  // Only the HTML page can reload itself, so the item is read for that format alone. Without a
  // usable number the result is 0, which means no reloading.
  if (query && request.format == StatusFormat::Html)
    request.refreshSeconds = numberItemOf(query, "refresh", 0, kLongestRefreshSeconds);
  return request;
}

StatusFormat formatOfQuery(const char* query) {
  // numberItemOf and hasQueryItem read the query straight away, so a null one has to be caught
  // before them.
  if (!query) return StatusFormat::Text;
  // The order settles a query that names several formats: "html&json" gives JSON. The items are
  // compared with their case, and an unknown one leaves the text page.
  if (hasQueryItem(query, "json")) return StatusFormat::Json;
  if (hasQueryItem(query, "html")) return StatusFormat::Html;
  if (hasQueryItem(query, "openmetrics")) return StatusFormat::OpenMetrics;
  return StatusFormat::Text;
}

const char* contentTypeOf(StatusFormat format) {
  switch (format) {
    // No charset is named, as the text page passes bytes from 0x80 up through without converting
    // them.
    case StatusFormat::Text: return "text/plain";
    case StatusFormat::Json: return "application/json";
    case StatusFormat::Html: return "text/html; charset=utf-8";
    case StatusFormat::OpenMetrics: return "application/openmetrics-text; version=1.0.0; charset=utf-8";
  }
  return "text/plain";
}

bool renderStatus(const Snapshot& snapshot, StatusFormat format, base::ByteBuffer& out) {
  PageRequest request;
  // Only the format is set; the reload interval stays at PageRequest's default.
  request.format = format;
  return renderStatus(snapshot, request, out);
}

bool renderStatus(const Snapshot& snapshot, const PageRequest& request, base::ByteBuffer& out) {
  // Empties the caller's buffer before the first piece, so the page never follows older content.
  Page page(out);
  switch (request.format) {
    case StatusFormat::Text: renderText(page, snapshot); break;
    case StatusFormat::Json: renderJson(page, snapshot); break;
    case StatusFormat::Html: renderHtml(page, snapshot, request.refreshSeconds); break;
    case StatusFormat::OpenMetrics: renderOpenMetrics(page, snapshot); break;
  }
  // False when an append or one of the server renderings failed. The buffer then holds only what
  // was written before that point, so the caller must not take it for a whole page.
  return page.ok();
}

}  // namespace status
