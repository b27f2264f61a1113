// What the check finds wrong with a configuration, each finding with its fix:
//   error    the configuration cannot work as written (the check exits with 1)
//   warning  it works, but probably not as meant
//   note     a fact worth knowing that needs no change (counted in neither)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct Application;

namespace check {

// A stored text with its control characters escaped ("\\n", "\\x01"): a line break in a value
// stays on its line of the report.
std::string controlsEscaped(std::string_view text);

enum class Severity { Error, Warning, Note };

struct Finding {
  Severity severity = Severity::Error;
  std::string subject;  // the application or subkey it concerns; "" for the whole configuration
  std::string text;
  std::string detail;   // a further line of facts, or ""
  std::string fix;
};

class FindingList {
 public:
  void add(Finding finding) { findings_.push_back(std::move(finding)); }
  bool hasErrors() const;
  // Errors, then warnings, then notes, each in the order found, then the count of errors and warnings.
  void print() const;

 private:
  std::vector<Finding> findings_;
};

// Whether `application`'s processes can start: its executable is there and is a program whose
// DLLs the system finds, and its command line fits. `startsAs` is the record whose command line
// and environment the processes get: the application itself, or for a template the instance the
// module makes from it. A pool on another machine's TCP endpoint starts nothing and is not checked.
void checkProgram(const Application& application, Application& startsAs, FindingList& findings);

// A count with where it came from, as the report shows it ("4 (registry)").
struct CountText {
  uint32_t value;
  std::string shown;
};
void checkCounts(const Application& application, const CountText& startServers, const CountText& maxServers,
                 FindingList& findings);

// Pools of the table that listen on one endpoint, and TCP ports that another process holds. The
// port of a pool the module starts is an error when held, unless its holder is the pool's own
// program (a server of this configuration runs); the port of a pool with StartServers 0 is
// expected to be held (by the server started by other means), and gets a note either way.
void checkEndpoints(const std::vector<Application*>& table, FindingList& findings);

}  // namespace check
