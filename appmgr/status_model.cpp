/*
 * Turns a status snapshot into a text, JSON, HTML or OpenMetrics page. renderStatus wraps the
 * caller's buffer in a Page and runs one renderer, which appends its pieces in order; a failed
 * append is remembered in the Page and reported once, at the end. The pool counters are laid out
 * by a single table, kCounterFields, which the four renderers and totalsOf loop over, so they
 * agree on order and content. Processes of all applications stand in one array of the snapshot,
 * and an application finds its own by firstProcess and processCount. Nothing here reads a live
 * pool: the pages show what the snapshot held.
 */
#include "appmgr/status_model.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "appmgr/restart_guard.h"
#include "base/ascii.h"
#include "os_win32/bind_path.h"

namespace status {
namespace {

// How the OpenMetrics page names and types a figure.
enum class MetricType { Gauge, Counter };

// Counter fields refer to a family by address, and metricsCounters compares those addresses to see
// where a new family begins. Fields that belong together must therefore point to the same object,
// not to an equal copy.
struct MetricFamily {
  const char* name;  // a counter's samples carry "_total" after it
  MetricType type;
  const char* help;
};

constexpr MetricFamily kBusyMetric{"fastcgi_connections_busy", MetricType::Gauge,
                                  "Connections to the application carrying a request now."};
constexpr MetricFamily kIdleMetric{"fastcgi_connections_idle", MetricType::Gauge,
                                  "Connections to the application kept open and waiting now."};
constexpr MetricFamily kWaitingMetric{"fastcgi_requests_waiting", MetricType::Gauge,
                                  "Requests waiting now for a free process."};
// The name stays without "_total" here: metricHead needs the bare family name, and metricStart
// adds the ending to the samples of a counter.
constexpr MetricFamily kServedMetric{"fastcgi_requests_served", MetricType::Counter, "Requests whose answer was sent."};
constexpr MetricFamily kResentMetric{"fastcgi_requests_resent", MetricType::Counter,
                                  "Requests sent again after a kept connection was found closed."};
// Shared by the seven failure rows of kCounterFields, which differ in their cause label.
constexpr MetricFamily kFailedMetric{"fastcgi_requests_failed", MetricType::Counter, "Requests that failed, by cause."};
constexpr MetricFamily kStartedMetric{"fastcgi_processes_started", MetricType::Counter, "Processes started."};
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
  // Written without escaping on the text and HTML pages, as key is on the JSON page, so neither
  // may hold a character that is special there.
  const char* label;
  const char* key;
  // A pointer to member, so one row serves the counters of a single pool and the totals alike:
  // `counters.*field.member` reads or adds to whichever object is at hand.
  uint64_t PoolCounters::*member;
  // Its OpenMetrics family and, for a failure, its cause label.
  const MetricFamily* family;
  // Null for a family that is not split by cause; its samples then carry no cause label.
  const char* cause;
};

// Rows of one family must stay next to each other: metricsCounters writes a family's head whenever
// the family changes from one row to the next, so a failure row moved elsewhere would declare
// fastcgi_requests_failed twice. A row added here appears on all four pages and in the totals
// without further changes.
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

// The words are part of the output in all four formats, as a value on its own or as the kind label
// of a sample, so changing one changes what readers of the pages match on. The last return serves
// a value that no case names.
const char* kindWord(PoolKind kind) {
  switch (kind) {
    case PoolKind::Pipe: return "pipe";
    case PoolKind::Tcp: return "tcp";
    case PoolKind::Template: return "template";
    case PoolKind::Instance: return "instance";
  }
  return "pipe";
}

// Used by the text, JSON and HTML pages; the OpenMetrics page does not show the state.
const char* stateWord(ProcessState state) {
  switch (state) {
    case ProcessState::Running: return "running";
    case ProcessState::Stopping: return "stopping";
    case ProcessState::Ended: return "ended";
  }
  return "running";
}

// Rounds down: 1999 ms gives 1, and anything under a second gives 0.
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
  // Empties the buffer first, so whatever the caller had in it is gone. The Page keeps only a
  // reference, so the buffer must outlive it.
  explicit Page(base::ByteBuffer& out) : out_(out) { out_.clear(); }

  // Once false it stays false, and the buffer does not hold a complete page.
  bool ok() const { return ok_; }

  // Nothing is escaped here, so this is for literals, fixed words and text already made fit for
  // the page. Names, paths and scripts go through escaped().
  Page& raw(const char* text) { return bytes(text, std::strlen(text)); }

  Page& number(uint64_t value) {
    // The largest 64-bit value has 20 digits, which with the terminator takes 21 of the 24 bytes,
    // so the result is not cut and the length can be used as it is.
    char digits[24];
    const int length = std::snprintf(digits, sizeof digits, "%" PRIu64, value);
    return bytes(digits, static_cast<size_t>(length));
  }

  // The text must be null-terminated and not null. It is read as unsigned bytes because
  // escapedByte compares with 0x80: as a signed char, a byte such as 0xE9 would be negative and
  // miss that test.
  Page& escaped(const char* text, Escape escape) {
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) escapedByte(*c, escape);
    return *this;
  }

 private:
  Page& bytes(const char* data, size_t count) {
    // The test of ok_ comes first, so after one failure nothing more is appended. Otherwise a
    // later, smaller piece could still fit and leave a page with a hole in its middle.
    ok_ = ok_ && out_.append(data, count);
    return *this;
  }

  void escapedByte(unsigned char c, Escape escape) {
    const bool control = base::isAsciiControl(c);
    char reference[12];
    switch (escape) {
      case Escape::Text:
        bytes(control ? "?" : reinterpret_cast<const char*>(&c), 1);
        return;
      case Escape::Json:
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
        if (control) {
          raw("?");
        } else if (c == '&' || c == '<' || c == '>' || c == '"' || c == '\'' || c >= 0x80) {
          // Both kinds of quotes are covered, so the result also fits inside an attribute value.
          // '<' becomes &#60;. With the high bytes written as references too, the page consists of
          // ASCII only, which agrees with the utf-8 it declares.
          std::snprintf(reference, sizeof reference, "&#%u;", static_cast<unsigned>(c));
          raw(reference);
        } else {
          bytes(reinterpret_cast<const char*>(&c), 1);
        }
        return;
      case Escape::Label:
        // A line feed in a label would break the sample's line in two, so control characters are
        // replaced, not escaped.
        if (control) {
          raw("?");
        } else if (c == '"' || c == '\\') {
          const char pair[2] = {'\\', static_cast<char>(c)};
          bytes(pair, 2);
        } else if (c >= 0x80) {
          // A byte above 0x7F is a Latin-1 character: two bytes in UTF-8.
          const char utf8[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
          // For 0xE9 the first byte is 0xC0 | 3 = 0xC3 and the second 0x80 | 0x29 = 0xA9. Two
          // bytes are enough for any value up to 0xFF.
          bytes(utf8, 2);
        } else {
          bytes(reinterpret_cast<const char*>(&c), 1);
        }
        return;
    }
  }

  base::ByteBuffer& out_;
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
  // kindOfPool calls a pool an instance when its name is empty, so returning the name there would
  // leave a blank title. The HTML page and the OpenMetrics application label use this title as
  // well.
  if (application.kind != PoolKind::Instance) return application.name;
  return application.script[0] ? application.script : application.bindPath;
}

// --- text -----------------------------------------------------------------------------------

void textLine(Page& page, const char* label, uint64_t value) { page.raw(label).raw(": ").number(value).raw("\n"); }

// The label goes out as it is and only the value is escaped. A line feed inside a value turns into
// '?', so it cannot start what looks like a line of its own.
void textLine(Page& page, const char* label, const char* configText) {
  page.raw(label).raw(": ").escaped(configText, Escape::Text).raw("\n");
}

void textCounters(Page& page, const PoolCounters& counters) {
  for (const CounterField& field : kCounterFields) textLine(page, field.label, counters.*field.member);
}

void textProcess(Page& page, const ProcessStatus& process) {
  page.raw("process ").number(process.processId).raw(": ").raw(stateWord(process.state));
  // page.raw() is evaluated as an argument, before writeExitCode runs, so the words come out ahead
  // of the number. The same pattern is used wherever a writer is handed page.raw(...).
  if (process.state == ProcessState::Ended) writeExitCode(page.raw(" with exit code "), process.exitCode);
  page.raw(", up ").number(wholeSeconds(process.upMs)).raw(" s, ").raw(process.counters.busy ? "busy" : "idle");
  page.raw(", requests served ").number(process.counters.requestsServed).raw("\n");
}

void textApplication(Page& page, const Snapshot& snapshot, const ApplicationStatus& application) {
  // The line feed at the start of the label makes the blank line between blocks. It survives
  // because labels are written raw.
  textLine(page, application.kind == PoolKind::Instance ? "\ninstance" : "\napplication", titleOf(application));
  textLine(page, "kind", kindWord(application.kind));
  textLine(page, "bind path", application.bindPath);
  textLine(page, "program", application.appPath);
  // The line is left out when there is no script, whereas the JSON page keeps its key with an
  // empty string.
  if (application.script[0]) textLine(page, "script", application.script);
  textLine(page, "start servers", application.startServers);
  textLine(page, "max servers", application.maxServers);
  textLine(page, "processes alive", aliveProcessesOf(snapshot, application));
  textCounters(page, application.counters);
  page.raw("last exit code: ");
  // The flag decides, not the value, since 0 is an exit code like others and must not read as
  // "none".
  if (application.counters.hasLastExitCode)
    writeExitCode(page, application.counters.lastExitCode);
  else
    page.raw("none");
  page.raw("\ncrash-loop wait: ");
  // restartWaitMs is the time still left, not a clock reading, so 0 is given as the second
  // argument. The JSON, HTML and OpenMetrics pages do the same.
  if (application.restartWaitMs != 0)
    page.number(secondsUntil(application.restartWaitMs, 0)).raw(" s\n");
  else
    page.raw("none\n");
  for (size_t i = 0; i < application.processCount; ++i)
    textProcess(page, snapshot.processes[application.firstProcess + i]);
}

void renderText(Page& page, const Snapshot& snapshot) {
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

// Begins with a comma, as jsonNumber and so jsonCounters do. None of them can write the first
// member of an object: that one ("name", "pid", "uptime_seconds", the count in "totals") is
// written by hand with its opening brace.
void jsonString(Page& page, const char* key, const char* configText) {
  page.raw(",\"").raw(key).raw("\":\"").escaped(configText, Escape::Json).raw("\"");
}

void jsonCounters(Page& page, const PoolCounters& counters) {
  for (const CounterField& field : kCounterFields) jsonNumber(page, field.key, counters.*field.member);
}

void jsonProcess(Page& page, const ProcessStatus& process) {
  page.raw("{\"pid\":").number(process.processId);
  page.raw(",\"state\":\"").raw(stateWord(process.state)).raw("\"");
  jsonNumber(page, "up_seconds", wholeSeconds(process.upMs));
  page.raw(",\"busy\":").raw(process.counters.busy ? "true" : "false");
  jsonNumber(page, "requests_served", process.counters.requestsServed);
  page.raw(",\"exit_code\":");
  // The key is present for each process and null until it has ended, so a reader can tell a
  // running process from one that ended with code 0.
  if (process.state == ProcessState::Ended)
    page.number(process.exitCode);
  else
    page.raw("null");
  page.raw("}");
}

// Writes the complete object, braces included; the separator before it is the caller's. Keys do
// not come and go with the values: a missing exit code is null and a missing script is an empty
// string.
void jsonApplication(Page& page, const Snapshot& snapshot, const ApplicationStatus& application) {
  page.raw("{\"name\":\"").escaped(application.name, Escape::Json).raw("\"");
  page.raw(",\"kind\":\"").raw(kindWord(application.kind)).raw("\"");
  jsonString(page, "bind_path", application.bindPath);
  jsonString(page, "program", application.appPath);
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
  page.raw(",\"processes\":[");
  for (size_t i = 0; i < application.processCount; ++i)
    jsonProcess(page.raw(i ? "," : ""), snapshot.processes[application.firstProcess + i]);
  page.raw("]}");
}

void renderJson(Page& page, const Snapshot& snapshot) {
  const Totals totals = totalsOf(snapshot);
  page.raw("{\"uptime_seconds\":").number(wholeSeconds(snapshot.uptimeMs));
  // This "applications" is a count inside "totals"; the array of the same name is a member of the
  // outer object, so the two do not clash.
  page.raw(",\"totals\":{\"applications\":").number(totals.applications);
  jsonNumber(page, "instances", totals.instances);
  jsonNumber(page, "processes_alive", totals.processesAlive);
  jsonCounters(page, totals.counters);
  page.raw("},\"applications\":[");
  bool first = true;
  for (const ApplicationStatus& application : snapshot.applications) {
    // The line feed puts each application on a line of its own, and Escape::Json leaves none
    // inside a string. Without applications the array is simply [].
    jsonApplication(page.raw(first ? "\n" : ",\n"), snapshot, application);
    first = false;
  }
  page.raw("]}\n");
}

// --- HTML -----------------------------------------------------------------------------------

constexpr char kHtmlHead[] =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>FastCGI status</title>\n"
    "<style>body{font-family:sans-serif}table{border-collapse:collapse;margin-bottom:1em}"
    "th,td{border:1px solid #aaa;padding:2px 6px;text-align:left}td.n{text-align:right}</style>\n"
    "</head><body>\n<h1>FastCGI status</h1>\n";

// The class "n" is what the style in kHtmlHead aligns to the right, so numbers line up while texts
// stay on the left.
void htmlCell(Page& page, uint64_t value) { page.raw("<td class=\"n\">").number(value).raw("</td>"); }
void htmlCell(Page& page, const char* configText) { page.raw("<td>").escaped(configText, Escape::Html).raw("</td>"); }

// Leaves the row open: the caller adds further header cells if it has any and must write the
// closing tag. The applications table uses this for the two columns that follow the counters.
void htmlHeaderRow(Page& page, const char* const* labels, size_t count, bool withCounters) {
  page.raw("<tr>");
  for (size_t i = 0; i < count; ++i) page.raw("<th>").raw(labels[i]).raw("</th>");
  if (withCounters)
    for (const CounterField& field : kCounterFields) page.raw("<th>").raw(field.label).raw("</th>");
}

void htmlCounters(Page& page, const PoolCounters& counters) {
  for (const CounterField& field : kCounterFields) htmlCell(page, counters.*field.member);
}

// A table with a single row of data. The cells must follow kLabels and then the counters, as the
// header does.
void htmlModule(Page& page, const Snapshot& snapshot) {
  const Totals totals = totalsOf(snapshot);
  static const char* const kLabels[] = {"uptime seconds", "applications", "instances", "processes alive"};
  page.raw("<table id=\"module\">\n");
  htmlHeaderRow(page, kLabels, sizeof kLabels / sizeof kLabels[0], true);
  page.raw("</tr>\n<tr>");
  htmlCell(page, wholeSeconds(snapshot.uptimeMs));
  htmlCell(page, totals.applications);
  htmlCell(page, totals.instances);
  htmlCell(page, totals.processesAlive);
  htmlCounters(page, totals.counters);
  page.raw("</tr>\n</table>\n");
}

// The cells are matched to the headings by position alone: the seven of kApplicationLabels, the
// counters, then last exit code and crash-loop wait. A column added here needs its heading at the
// same place in renderHtml.
void htmlApplication(Page& page, const Snapshot& snapshot, const ApplicationStatus& application) {
  page.raw("<tr>");
  htmlCell(page, titleOf(application));
  htmlCell(page, kindWord(application.kind));
  htmlCell(page, application.bindPath);
  htmlCell(page, application.appPath);
  htmlCell(page, application.startServers);
  htmlCell(page, application.maxServers);
  htmlCell(page, aliveProcessesOf(snapshot, application));
  htmlCounters(page, application.counters);
  page.raw("<td>");
  // Without an exit code, or below without a wait, the cell stays empty but is still written, so
  // the columns do not shift.
  if (application.counters.hasLastExitCode) writeExitCode(page, application.counters.lastExitCode);
  page.raw("</td><td class=\"n\">");
  if (application.restartWaitMs != 0) page.number(secondsUntil(application.restartWaitMs, 0)).raw(" s");
  page.raw("</td></tr>\n");
}

// The first cell repeats the application's bind path, which is how a row of the common process
// table is tied to its application. The order must match kProcessLabels.
void htmlProcess(Page& page, const ApplicationStatus& application, const ProcessStatus& process) {
  page.raw("<tr>");
  htmlCell(page, application.bindPath);
  htmlCell(page, process.processId);
  // Written by hand instead of with htmlCell because the state and, for an ended process, its exit
  // code share one cell.
  page.raw("<td>").raw(stateWord(process.state));
  if (process.state == ProcessState::Ended) writeExitCode(page.raw(", exit code "), process.exitCode);
  page.raw("</td>");
  htmlCell(page, wholeSeconds(process.upMs));
  htmlCell(page, process.counters.busy ? "busy" : "idle");
  htmlCell(page, process.counters.requestsServed);
  page.raw("</tr>\n");
}

void renderHtml(Page& page, const Snapshot& snapshot) {
  page.raw(kHtmlHead);
  htmlModule(page, snapshot);
  static const char* const kApplicationLabels[] = {"application", "kind", "bind path", "program",
                                                   "start servers", "max servers", "processes alive"};
  page.raw("<h2>Applications</h2>\n<table id=\"applications\">\n");
  htmlHeaderRow(page, kApplicationLabels, sizeof kApplicationLabels / sizeof kApplicationLabels[0], true);
  page.raw("<th>last exit code</th><th>crash-loop wait</th></tr>\n");
  for (const ApplicationStatus& application : snapshot.applications) htmlApplication(page, snapshot, application);
  static const char* const kProcessLabels[] = {"bind path", "process id", "state", "up seconds", "activity",
                                               "requests served"};
  page.raw("</table>\n<h2>Processes</h2>\n<table id=\"processes\">\n");
  htmlHeaderRow(page, kProcessLabels, sizeof kProcessLabels / sizeof kProcessLabels[0], false);
  page.raw("</tr>\n");
  // One table for the processes of all applications, in the order of the applications; an
  // application without processes adds no row.
  for (const ApplicationStatus& application : snapshot.applications)
    for (size_t i = 0; i < application.processCount; ++i)
      htmlProcess(page, application, snapshot.processes[application.firstProcess + i]);
  page.raw("</table>\n</body></html>\n");
}

// --- OpenMetrics ----------------------------------------------------------------------------
//
// Every family's samples stand together: a family is a pass over the applications (or their
// processes). The registry's texts are label values; the module's totals are left to the sums a
// monitoring system makes, so that no figure is counted twice there.

void metricHead(Page& page, const char* name, MetricType type, const char* help) {
  // Must come once per family, ahead of its samples, and takes the name without "_total". The help
  // text is written unescaped, so it has to stay on one line.
  page.raw("# TYPE ").raw(name).raw(type == MetricType::Counter ? " counter\n" : " gauge\n");
  page.raw("# HELP ").raw(name).raw(" ").raw(help).raw("\n");
}

// The sample's name and the labels that tell its application, left open for more labels.
void metricStart(Page& page, const char* name, MetricType type, const ApplicationStatus& application) {
  // OpenMetrics wants "_total" on a counter's samples but not in its head: the family
  // fastcgi_requests_served has samples named fastcgi_requests_served_total.
  page.raw(name).raw(type == MetricType::Counter ? "_total" : "");
  page.raw("{application=\"").escaped(titleOf(application), Escape::Label);
  page.raw("\",kind=\"").raw(kindWord(application.kind));
  // The quote is closed but the brace is not, so a caller may add a label that begins with a
  // comma, such as cause or pid. metricEnd then closes the brace and must follow in any case.
  page.raw("\",bind_path=\"").escaped(application.bindPath, Escape::Label).raw("\"");
}

void metricEnd(Page& page, uint64_t value) { page.raw("} ").number(value).raw("\n"); }

// For gauges only. The value comes from a plain function pointer, so the lambdas passed in cannot
// capture anything; this is why the snapshot is handed to them as an argument.
void metricPerApplication(Page& page, const Snapshot& snapshot, const char* name, const char* help,
                          uint64_t (*value)(const Snapshot&, const ApplicationStatus&)) {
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
    // A head is written when the family differs from that of the row before. The first failure
    // row, "connect", writes the head of fastcgi_requests_failed, and the six rows after it add
    // only samples, told apart by cause.
    if (&family != current) metricHead(page, family.name, family.type, family.help);
    current = &family;
    for (const ApplicationStatus& application : snapshot.applications) {
      metricStart(page, family.name, family.type, application);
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
      // Without the process id, several processes of one application would give samples with
      // identical labels.
      page.raw(",pid=\"").number(process.processId).raw("\"");
      metricEnd(page, value(process));
    }
}

void renderOpenMetrics(Page& page, const Snapshot& snapshot) {
  const Totals totals = totalsOf(snapshot);
  metricHead(page, "fastcgi_uptime_seconds", MetricType::Gauge, "Seconds since the module loaded.");
  // The three figures of the module have no labels, so they are written directly and not through
  // metricStart.
  page.raw("fastcgi_uptime_seconds ").number(wholeSeconds(snapshot.uptimeMs)).raw("\n");
  metricHead(page, "fastcgi_applications", MetricType::Gauge, "Configured applications and templates.");
  page.raw("fastcgi_applications ").number(totals.applications).raw("\n");
  metricHead(page, "fastcgi_instances", MetricType::Gauge, "Per-script instances made from templates.");
  page.raw("fastcgi_instances ").number(totals.instances).raw("\n");
  metricPerApplication(page, snapshot, "fastcgi_processes_alive", "Processes that run now, a stopping one included.",
                       [](const Snapshot& s, const ApplicationStatus& a) { return aliveProcessesOf(s, a); });
  metricPerApplication(page, snapshot, "fastcgi_start_servers", "Processes the pool starts with (StartServers).",
                       [](const Snapshot&, const ApplicationStatus& a) { return uint64_t{a.startServers}; });
  metricPerApplication(page, snapshot, "fastcgi_max_servers", "Processes the pool may grow to (MaxServers).",
                       [](const Snapshot&, const ApplicationStatus& a) { return uint64_t{a.maxServers}; });
  metricPerApplication(page, snapshot, "fastcgi_crash_loop_wait_seconds",
                       "What is left of a wait after failures in a row; 0 without one.",
                       [](const Snapshot&, const ApplicationStatus& a) { return uint64_t{secondsUntil(a.restartWaitMs, 0)}; });
  metricsCounters(page, snapshot);
  metricPerProcess(page, snapshot, "fastcgi_process_up_seconds", MetricType::Gauge, "Seconds since the process started.",
                   [](const ProcessStatus& p) { return wholeSeconds(p.upMs); });
  metricPerProcess(page, snapshot, "fastcgi_process_busy", MetricType::Gauge, "1 while the process serves a request.",
                   [](const ProcessStatus& p) { return uint64_t{p.counters.busy ? 1u : 0u}; });
  metricPerProcess(page, snapshot, "fastcgi_process_requests_served", MetricType::Counter,
                   "Requests the process has served.", [](const ProcessStatus& p) { return p.counters.requestsServed; });
  // OpenMetrics requires this as the last line; a reader takes a page without it as cut short. New
  // families belong above it.
  page.raw("# EOF\n");
}

// Whether `item` stands whole among the '&'-separated items of `query`.
bool hasQueryItem(const char* query, const char* item) {
  const size_t length = std::strlen(item);
  for (const char* at = query; *at;) {
    const char* end = std::strchr(at, '&');
    if (!end) end = at + std::strlen(at);
    // The lengths are compared first, since strncmp alone would also accept a longer item that
    // merely begins with the wanted one.
    if (static_cast<size_t>(end - at) == length && std::strncmp(at, item, length) == 0) return true;
    // Steps past the '&', but stays on the terminator when this was the last item: going one
    // further would read beyond the string.
    at = *end ? end + 1 : end;
  }
  return false;
}

}  // namespace

// The order of the tests matters. A pool without a bind path is a template even if its name is
// empty too, and one without a name is an instance whether its bind path is TCP or a pipe. Neither
// argument may be null.
PoolKind kindOfPool(const char* name, const char* bindPath) {
  if (!bindPath[0]) return PoolKind::Template;
  if (!name[0]) return PoolKind::Instance;
  return transport::IsTcpBindPath(bindPath) ? PoolKind::Tcp : PoolKind::Pipe;
}

// A process told to stop still counts, as it has not ended yet.
uint64_t aliveProcessesOf(const Snapshot& snapshot, const ApplicationStatus& application) {
  uint64_t alive = 0;
  // With firstProcess 3 and processCount 2 this looks at entries 3 and 4. The indices must lie
  // within the snapshot's array, which the collector ensures by setting the start first and
  // counting each process it appends.
  for (size_t i = 0; i < application.processCount; ++i)
    if (snapshot.processes[application.firstProcess + i].state != ProcessState::Ended) ++alive;
  return alive;
}

Totals totalsOf(const Snapshot& snapshot) {
  Totals totals;
  for (const ApplicationStatus& application : snapshot.applications) {
    // The conditional yields one of the two counts itself, not a copy, and that one is
    // incremented. Templates are counted among the applications.
    ++(application.kind == PoolKind::Instance ? totals.instances : totals.applications);
    totals.processesAlive += aliveProcessesOf(snapshot, application);
    // Only members listed in kCounterFields are summed. The last exit code is not among them,
    // since adding up codes would mean nothing.
    for (const CounterField& field : kCounterFields)
      totals.counters.*field.member += application.counters.*field.member;
  }
  return totals;
}

// The fixed order of the tests decides, not the order in the query: "html&json" gives JSON. A null
// query, an empty one or one with no known item gives the text page.
StatusFormat formatOfQuery(const char* query) {
  if (!query) return StatusFormat::Text;
  if (hasQueryItem(query, "json")) return StatusFormat::Json;
  if (hasQueryItem(query, "html")) return StatusFormat::Html;
  if (hasQueryItem(query, "openmetrics")) return StatusFormat::OpenMetrics;
  return StatusFormat::Text;
}

// Must agree with what the renderers write. The JSON page needs no charset because Escape::Json
// leaves only ASCII, and the OpenMetrics labels are turned into UTF-8 as the type states.
const char* contentTypeOf(StatusFormat format) {
  switch (format) {
    case StatusFormat::Text: return "text/plain";
    case StatusFormat::Json: return "application/json";
    case StatusFormat::Html: return "text/html; charset=utf-8";
    case StatusFormat::OpenMetrics: return "application/openmetrics-text; version=1.0.0; charset=utf-8";
  }
  return "text/plain";
}

// The buffer is emptied before writing. On false it holds an unfinished page, so the caller must
// not use its content.
bool renderStatus(const Snapshot& snapshot, StatusFormat format, base::ByteBuffer& out) {
  Page page(out);
  switch (format) {
    case StatusFormat::Text: renderText(page, snapshot); break;
    case StatusFormat::Json: renderJson(page, snapshot); break;
    case StatusFormat::Html: renderHtml(page, snapshot); break;
    case StatusFormat::OpenMetrics: renderOpenMetrics(page, snapshot); break;
  }
  return page.ok();
}

}  // namespace status
