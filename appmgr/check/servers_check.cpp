/*
 * Prints a report on an application's remote servers and adds what is wrong to the caller's
 * findings. Lines left out of the configuration come first, then each server in the group's
 * figures is asked in turn for its FastCGI values, and the balancing values close the report. A
 * transport that fails to start or a group without servers adds a finding but does not end the
 * check, so the later parts still run.
 */
#include "appmgr/check/servers_check.h"

#include <cstdio>
#include <memory>

#include "appmgr/application.h"
#include "os_win32/os_fcgi.h"
#include "upstream/server_figures.h"
#include "upstream/server_group.h"

namespace check {
namespace {

// Whole seconds by integer division: 1500 ms gives "1 s" and 999 ms gives "0 s". Only an exact 0
// takes the words in `zero`.
std::string secondsText(uint32_t ms, const char* zero) {
  return ms == 0 ? std::string("0, ") + zero : std::to_string(ms / 1000) + " s";
}

void printValues(const upstream::Settings& s) {
  // The temporary strings behind c_str() live until the end of the full printf statement, so the
  // pointers stay valid while it prints.
  std::printf("    MaxConnections: %s\n",
              s.maxConnections == 0 ? "0, no bound but what each server announces (FCGI_MAX_CONNS)"
                                    : (std::to_string(s.maxConnections) + " a server").c_str());
  std::printf("    MaxFails: %s\n", s.maxFails == 0 ? "0, a server is never taken out for its failures"
                                                  : (std::to_string(s.maxFails) + " in a row").c_str());
  std::printf("    FailTimeout: %s\n", secondsText(s.failTimeoutMs, "").c_str());
  std::printf("    HealthInterval: %s\n", secondsText(s.healthIntervalMs, "no health checks").c_str());
}

}  // namespace

void printServers(Application& application, const std::vector<ServersLineLeftOut>& leftOut, FindingList& findings) {
  // Dereferenced unchecked: the caller passes only an application that has remote servers.
  upstream::Group& group = *application.remoteServers;
  // The servers are asked over the module's own transport, started as the module starts it.
  if (OS_LibInit(nullptr) != 0)
    findings.add({Severity::Warning, application.name, "the transport could not start: no server could be asked", "", ""});
  for (const ServersLineLeftOut& line : leftOut)
    findings.add({Severity::Error, application.name,
                  "Servers line [" + controlsEscaped(line.line) + "] is left out: " + line.why, "",
                  "write it as host:port with a name this machine resolves, optionally followed by weight=N (1 to "
                  "100) and backup"});
  if (group.serverCount() == 0)
    findings.add({Severity::Error, application.name, "no server of its Servers value can be used: every request gets 503",
                  "", "list at least one host:port that resolves"});
  std::unique_ptr<upstream::GroupFigures> figures = std::make_unique<upstream::GroupFigures>();
  group.figures(*figures);
  // A ConnectTimeout of 0 becomes 5000 ms here, so the probe gets a finite limit. The warning
  // below divides the same value by 1000: a limit of 2500 ms reads as "within 2 s".
  const uint32_t limitMs = group.settings().connectTimeoutMs == 0 ? 5000 : group.settings().connectTimeoutMs;
  std::printf("    Servers:\n");
  for (size_t i = 0; i < figures->count; ++i) {
    const upstream::ServerFigures& server = figures->servers[i];
    const upstream::HealthVerdict verdict = upstream::checkHealthOf(server.address, limitMs);
    std::string answer = verdict.answered ? "answers FCGI_GET_VALUES" : "does not answer FCGI_GET_VALUES";
    // A count of 0 means there is no limit to show, so nothing is appended.
    if (verdict.maxConnections != 0) answer += " (FCGI_MAX_CONNS " + std::to_string(verdict.maxConnections) + ")";
    std::printf("      %s (%s) weight %lu%s: %s\n", server.address, server.line, static_cast<unsigned long>(server.weight),
                server.backup ? " backup" : "", answer.c_str());
    if (!verdict.answered)
      findings.add({Severity::Warning, application.name,
                    std::string("server ") + server.address + " (" + server.line +
                        ") does not answer FCGI_GET_VALUES within " + std::to_string(limitMs / 1000) +
                        " s: it is down, not a FastCGI server, or out of reach",
                    "", "start its FastCGI server, or check the address, its firewall and its listen setting"});
  }
  printValues(group.settings().balance);
}

}  // namespace check
