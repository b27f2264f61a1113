// fcgicheck: prints the configuration exactly as the module will load it, what in it cannot work
// (errors) or probably does not work as meant (warnings), each with its fix, and exits.
//
//   fcgicheck [--registry-root KEY] [--as NAME]
//
// It runs the module's own registry load (readModuleSettings, loadApplications) with an observer,
// which makes the load a dry run: the same Application records are built and no process starts.
// What the report says of a value is what the load decided, so the two cannot disagree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appmgr/app_manager.h"
#include "appmgr/application.h"
#include "appmgr/application_table.h"
#include "appmgr/registry_config.h"
#include "appmgr/server_pool.h"
#include "appmgr/check/check_findings.h"
#include "appmgr/check/servers_check.h"  // [servers]
#include "appmgr/check/config_rules.h"
#include "appmgr/manager_lifecycle.h"
#include "appmgr/pool_rules.h"
#include "appmgr/registry_observer.h"
#include "appmgr/registry_values.h"
#include "base/ascii.h"
#include "os_win32/bind_path.h"
#include "os_win32/process_environment.h"
#include "os_win32/registry_key.h"

namespace {

using base::equalIgnoringAsciiCase;

// Relative to HKEY_LOCAL_MACHINE: once that root is redirected, the same path leads below the
// --registry-root key, so no other code has to know about the option.
constexpr const char* kRootKey = "SOFTWARE\\FASTCGI";
// Goes to stdout for --help and to stderr after an unknown argument. It describes the findings and
// exit codes in words, so a change to a rule or to report's result has to be carried over here.
constexpr const char* kUsage =
    "usage: fcgicheck [--registry-root KEY] [--as NAME]\n"
    "Prints HKEY_LOCAL_MACHINE\\SOFTWARE\\FASTCGI (below HKEY_LOCAL_MACHINE\\KEY with --registry-root)\n"
    "as the FastCGI module will load it: module-wide settings, every application with its values,\n"
    "defaults applied, the environment its processes get, and the values that were ignored and why.\n"
    "Then the errors (what cannot work as written: a missing program or a DLL it imports, a command\n"
    "line that does not fit, pools of different programs on one endpoint, a TCP port in use by\n"
    "another program, subkeys that are not loaded) and the warnings (what works but probably not as\n"
    "meant: values of the wrong type, value names the module does not read, with the name probably\n"
    "meant, MaxServers below StartServers, pools of one program on one endpoint, no application),\n"
    "each with its fix; notes say what needs no change (the port of a server started by other means).\n"
    "Starts no process and changes nothing. --as NAME: the name the report gives the configuration.\n"
    "Exit code: 0 no errors (warnings may be reported), 1 the configuration has errors,\n"
    "2 the check could not be made (an unknown argument, no such registry root).\n";

// ---- What the load told the observer ----------------------------------------------------------

struct Verdict {
  std::string name;
  registry::ValueFault fault = registry::ValueFault::Missing;
  uint32_t storedType = 0;
  uint32_t acceptedType = 0;
  // The capacity the load offered for the value. For a REG_SZ the texts subtract one for the
  // terminator, so a room of 260 is reported as 259 characters.
  size_t room = 0;
  // With WrongSize, a length of 0 is read by faultText as a value of more than 4 bytes, since
  // there is no exact size to quote.
  size_t length = 0;
  // Filled only for names the load reads as REG_DWORD. countLine and usedLine compare it with the
  // number in use to tell a stored value from a default.
  std::optional<uint32_t> dword;
};

// One entry of an Environment value as the load met it; `applied` is false for an entry that was
// not NAME=VALUE and was dropped.
struct EnvironmentEntry {
  std::string text;
  bool applied = false;
};

// Everything the observer heard about one key, be it the root key or an application's subkey. The
// load fills it through the Findings callbacks, and the report reads it afterwards.
struct KeyFindings {
  std::vector<Verdict> values;  // in the order the load queried them
  std::vector<EnvironmentEntry> environment;
  struct Tail {
    std::string value, text;
    // Tells the two reasons for a dropped tail apart: too many names, or a last item without its
    // terminator.
    bool pastLimit;
  };
  std::vector<Tail> tails;
  registry::PoolOrigins origins;
  registry::DispatchOrigins dispatchOrigins;
  // Empty for a key that was not left out. leftOutReason and leftOutFix dereference it unchecked,
  // so they may be called only for the names listed in Findings::leftOut.
  std::optional<RegistryObserver::LeftOut> leftOut;
  std::vector<check::ServersLineLeftOut> serversLeftOut;  // [servers]

  // Matches the name exactly as the load spelled it, and gives null when the load did not ask for
  // it at this key. The pointer leads into `values`, so it is good only while no further value is
  // recorded there.
  const Verdict* verdict(const char* name) const {
    for (const Verdict& v : values)
      if (v.name == name) return &v;
    return nullptr;
  }
};

// Sorts what the load reports by key, with "" standing for the root key. The callbacks run inside
// readModuleSettings and loadApplications; the report then reads the records through at().
class Findings : public RegistryObserver {
 public:
  void valueRead(const char* key, const char* name, const registry::StoredValue& value, uint32_t acceptedType,
                 size_t room, registry::ValueFault fault) override {
    Verdict v;
    v.name = name;
    v.fault = fault;
    v.storedType = value.type;
    v.acceptedType = acceptedType;
    v.room = room;
    v.length = value.length;
    // For a name read as another type `dword` stays empty, so the report quotes no stored number
    // for it.
    if (acceptedType == registry::kTypeDword) v.dword = registry::dwordValue(value);
    of(key).values.push_back(v);
  }
  void tailIgnored(const char* key, const char* name, const registry::IgnoredTail& tail) override {
    of(key).tails.push_back({name, std::string(tail.text), tail.pastLimit});
  }
  void environmentEntry(const char* key, std::string_view entry, bool applied) override {
    // The view is copied into a string of its own, because the text behind it need not outlive the
    // callback.
    of(key).environment.push_back({std::string(entry), applied});
  }
  void poolOrigins(const char* key, const registry::PoolOrigins& origins) override { of(key).origins = origins; }
  void dispatchOrigins(const char* key, const registry::DispatchOrigins& origins) override {
    of(key).dispatchOrigins = origins;
  }
  void subkeyLeftOut(const char* key, LeftOut why) override {
    // Recorded twice on purpose: the reason under the key, and the name in a list that keeps the
    // order in which the load met the subkeys, which the sorted map would lose.
    of(key).leftOut = why;
    leftOut.emplace_back(key);
  }
  // Only the index is known here; printLeftOut uses it to look the name up again.
  void subkeyNameTooLong(uint32_t index) override { longNames.push_back(index); }
  void serversLineLeftOut(const char* key, std::string_view line, const char* why) override {  // [servers]
    of(key).serversLeftOut.push_back({std::string(line), why});
  }

  // A key the load said nothing about gets an empty record, so callers need no test for absence.
  // References stay valid while further keys are added, because std::map does not move its
  // elements; printApplication relies on this when it holds one record and asks for another.
  const KeyFindings& at(const std::string& key) { return of(key); }

  std::vector<std::string> leftOut;  // subkeys not loaded, in enumeration order
  std::vector<uint32_t> longNames;  // enumeration indexes of subkeys whose names do not fit

 private:
  KeyFindings& of(const std::string& key) { return keys_[key]; }
  std::map<std::string, KeyFindings> keys_;
};

// ---- Texts --------------------------------------------------------------------------------------

const char* typeName(uint32_t type) {
  // The numbers are the registry type codes of Windows. Codes 8 to 10, the resource lists, are not
  // told apart and take the default text.
  switch (type) {
    case 0: return "REG_NONE";
    case 1: return "REG_SZ";
    case 2: return "REG_EXPAND_SZ";
    case 3: return "REG_BINARY";
    case 4: return "REG_DWORD";
    case 5: return "REG_DWORD_BIG_ENDIAN";
    case 6: return "REG_LINK";
    case 7: return "REG_MULTI_SZ";
    case 11: return "REG_QWORD";
    default: return "an unknown type";
  }
}

// A text as it would be typed: control characters escaped; cut after `limit` characters.
std::string escaped(std::string_view text, size_t limit = std::string_view::npos) {
  std::string out;
  size_t shown = 0;
  for (char c : text) {
    // Counts characters of the input, not of the escaped output, so an escape is not cut in half.
    // With a limit of 60, a text of 61 characters shows the first 60 and then "...".
    if (++shown > limit) {
      out += "...";
      break;
    }
    // A quote inside the text would otherwise look like the closing quote that quoted() adds.
    if (c == '"') out += "\\\"";
    else out += check::controlsEscaped(std::string_view(&c, 1));
  }
  return out;
}

std::string quoted(std::string_view text) { return "\"" + escaped(text, 60) + "\""; }

// Gives the middle of a sentence: callers put the value's name before it and the consequence after
// it. A REG_SZ read into a room of 260 yields "longer than 259 characters", while other types are
// measured in bytes with nothing taken off.
std::string faultText(const Verdict& v) {
  switch (v.fault) {
    case registry::ValueFault::WrongType:
      return std::string("stored as ") + typeName(v.storedType) + ", only " + typeName(v.acceptedType) + " counts";
    case registry::ValueFault::WrongSize:
      return v.length ? "a REG_DWORD of " + std::to_string(v.length) + " bytes, only 4 count"
                      : std::string("a REG_DWORD of more than 4 bytes, only 4 count");
    case registry::ValueFault::TooLong:
      return v.acceptedType == registry::kTypeSz ? "longer than " + std::to_string(v.room - 1) + " characters"
                                                 : "larger than the " + std::to_string(v.room) + " bytes read";
    case registry::ValueFault::Missing: return "missing";
    case registry::ValueFault::None: break;
  }
  // Reached for a value without a fault; collectFaults and warnOfValues filter such values out
  // before they ask.
  return "counts";
}

const char* originText(registry::CountOrigin origin) {
  switch (origin) {
    case registry::CountOrigin::Stored: return "registry";
    case registry::CountOrigin::Default: return "default";
    case registry::CountOrigin::ModuleWide: return "module-wide";
    case registry::CountOrigin::HalfOfStartServers: return "half of StartServers";
  }
  // The switch has no default label, so a compiler can warn when an origin is added without a text
  // here.
  return "";
}

// A count with its origin; a stored value that counted but was not used (a 0 that takes the
// default) is said so.
std::string countLine(uint32_t value, registry::CountOrigin origin, const Verdict* stored) {
  // For example, 5 taken as a default over a stored 0 gives "5 (default; the stored 0 counts as
  // missing)"; with no number stored it is just "5 (default)". The bracket stays open until the
  // end so that the remark lands inside it.
  std::string text = std::to_string(value) + " (" + originText(origin);
  if (origin != registry::CountOrigin::Stored && stored && stored->dword)
    text += "; the stored " + std::to_string(*stored->dword) + " counts as missing";
  return text + ")";
}

// A number the load used, with what was stored when that differs from it (a 0 that takes the
// default, a time cut to its longest).
std::string usedLine(uint32_t used, const Verdict* stored, const char* unit = "") {
  std::string text = std::to_string(used) + unit;
  if (!stored || !stored->dword) return text + " (default)";
  // Equality is tested before the zero case: a stored 0 that is itself in use, as RapidFailures
  // allows, must read "0 (registry)" and not as a missing value.
  if (*stored->dword == used) return text + " (registry)";
  if (*stored->dword == 0) return text + " (default; the stored 0 counts as missing)";
  // For example, a stored 100000 with 3600 in use and the unit " s" gives "3600 s (registry; the
  // stored 100000 is cut to 3600)".
  return text + " (registry; the stored " + std::to_string(*stored->dword) + " is cut to " + std::to_string(used) + ")";
}

// Goes by the verdict alone, unlike usedLine: a stored value that counted is marked as coming from
// the registry even when it equals the default, and a missing or faulty one is marked as the
// default.
std::string plainLine(const std::string& value, const Verdict* stored) {
  bool fromRegistry = stored && stored->fault == registry::ValueFault::None;
  return value + (fromRegistry ? " (registry)" : " (default)");
}

// Pads the name to 17 columns so that the values line up; a longer name would push its value to
// the right, not be cut. Control characters are escaped here, so callers can pass stored text as
// it is.
void field(const char* indent, const char* name, const std::string& text) {
  std::printf("%s%-17s %s\n", indent, name, check::controlsEscaped(text).c_str());
}

// ---- Environments -------------------------------------------------------------------------------

using Entries = std::vector<std::string>;

// Walks a Windows environment block: strings laid end to end, each with its own NUL, and an empty
// string that closes the block. A null block gives no entries. Each string is copied, so the block
// may be released afterwards.
Entries entriesOf(const char* block) {
  Entries entries;
  for (const char* p = block; p && *p; p += std::strlen(p) + 1) entries.emplace_back(p);
  return entries;
}

// The entries are copied out while the snapshot still exists; it is gone when this returns.
Entries processEntries() {
  os::EnvironmentSnapshot current;
  return entriesOf(current.strings());
}

std::string_view nameOf(std::string_view entry) {
  // Windows keeps entries such as "=C:=C:\apps", whose names begin with "=". For these the search
  // starts at position 1, which gives the name "=C:". An entry without a further "=" is all name.
  // The result is a view into `entry` and lasts no longer than its text.
  size_t equals = entry.find('=', entry.empty() || entry[0] != '=' ? 0 : 1);
  return entry.substr(0, equals == std::string_view::npos ? entry.size() : equals);
}

// Compares whole entries, letter case included. The same variable with another value therefore
// counts as not held, which is how addedTo notices a changed variable.
bool holdsEntry(const Entries& entries, const std::string& entry) {
  for (const std::string& e : entries)
    if (e == entry) return true;
  return false;
}

// The entries of `block` that `base` does not hold as they are: what the block adds or changes.
Entries addedTo(const Entries& base, const char* block) {
  // With PATH=a in `base`, a block of PATH=b and X=1 gives both entries, the first as changed and
  // the second as new. A variable that only `base` holds is not reported.
  Entries added;
  for (const std::string& entry : entriesOf(block))
    if (!holdsEntry(base, entry)) added.push_back(entry);
  return added;
}

// The last match wins, and names are compared without regard to case, as Windows treats variable
// names. The pointer leads into `entries`, which must outlive it; null means that no entry has the
// name.
const std::string* finalEntryNamed(const Entries& entries, std::string_view name) {
  const std::string* found = nullptr;
  for (const std::string& e : entries)
    if (equalIgnoringAsciiCase(nameOf(e), name)) found = &e;
  return found;
}

struct EnvironmentContext {
  Entries before;  // the process environment before the module's load touched it
  Entries after;   // the process environment after it
};

// Where an added entry comes from: the module's process-wide entries, the Environment value, or
// the load's own entries.
const char* entryOrigin(const EnvironmentContext& context, const KeyFindings* findings, const std::string& entry) {
  // Callers pass only entries that `before` does not hold, so finding one in `after` means the
  // load put it into the process itself. This is tested first: an entry that also stands word for
  // word in the Environment value is credited to the process-wide set.
  if (holdsEntry(context.after, entry)) return "module, whole process";
  if (findings)
    for (const EnvironmentEntry& e : findings->environment)
      if (e.applied && e.text == entry) return "Environment";
  return "module";
}

void printEnvironment(const EnvironmentContext& context, const KeyFindings* findings, const char* heading,
                      Application& application) {
  // With null findings, as printTemplate passes them, no entry can be credited to the Environment
  // value; it is either process-wide or the module's.
  std::printf("    %s\n", heading);
  // Only the difference from the environment before the load is listed, because the whole block
  // would bury the few entries that matter.
  for (const std::string& entry : addedTo(context.before, application.environment.block()))
    std::printf("      %s (%s)\n", escaped(entry).c_str(), entryOrigin(context, findings, entry));
  // Printed as fixed text: these two get their values when a process starts, and the check starts
  // none.
  std::printf("      _FCGI_SHUTDOWN_EVENT_, _FCGI_MUTEX_ (per process: its own event and mutex)\n");
}

// ---- Ignored values -----------------------------------------------------------------------------

os::RegistryKey openKey(const char* path) {
  // A failed open is not reported here; it shows as a key whose valid() is false, which
  // rootKeyExists and the functions that list unread values test.
  os::RegistryKey key;
  (void)key.openLocalMachine(path);
  return key;
}

std::vector<std::string> valueNamesOf(const os::RegistryKey& key) {
  std::vector<std::string> names;
  for (uint32_t index = 0;; ++index) {
    // Room for the longest value name Windows allows, 16383 characters, and its terminator. The
    // loop ends at the first answer other than Found, so a name that did not fit would cut the
    // list short.
    char name[16384];
    size_t length = 0;
    if (key.valueName(index, name, sizeof name, &length) != os::NameAt::Found) break;
    names.emplace_back(name, length);
  }
  return names;
}

std::vector<std::string> subkeyNamesOf(const os::RegistryKey& key, uint32_t from, size_t most = SIZE_MAX) {
  std::vector<std::string> names;
  // `from` and `most` let printLeftOut fetch the one name at a known index; an index past the last
  // subkey gives an empty list.
  for (uint32_t index = from; names.size() < most; ++index) {
    // Windows limits a key name to 255 characters, so this leaves room for the terminator too.
    char name[256];
    size_t length = 0;
    if (key.subkeyName(index, name, sizeof name, &length) != os::NameAt::Found) break;
    names.emplace_back(name, length);
  }
  return names;
}

// Registry value names ignore case, so a stored "args" is the Args the load queried. Being queried
// is enough: a name whose verdict is a fault was asked for as well and is not listed as unread.
bool asked(const KeyFindings& findings, const std::string& name) {
  for (const Verdict& v : findings.values)
    if (equalIgnoringAsciiCase(v.name, name)) return true;
  return false;
}

// Values of the key at `path` that the load never asked for.
std::vector<std::string> unreadValues(const std::string& path, const KeyFindings& findings) {
  // Lists the key afresh and takes away the names the load queried. No list of known names is kept
  // here, so a value the module starts to read drops out by itself. A key that cannot be opened
  // gives an empty list.
  std::vector<std::string> unread;
  os::RegistryKey key = openKey(path.c_str());
  if (!key.valid()) return unread;
  for (const std::string& name : valueNamesOf(key))
    if (!asked(findings, name)) unread.push_back(name);
  return unread;
}

// Values of the key that the load never asked for, and (below an application) keys it never opens.
void collectUnread(const std::string& path, const KeyFindings& findings, bool applicationKey,
                   std::vector<std::string>& ignored) {
  // This handle serves the subkey listing; unreadValues opens its own. For the root key
  // `applicationKey` is false, because the keys below it are the applications themselves.
  os::RegistryKey key = openKey(path.c_str());
  if (!key.valid()) return;
  for (const std::string& name : unreadValues(path, findings))
    ignored.push_back((name.empty() ? std::string("(default value)") : name) + ": not a value the module reads here");
  if (applicationKey)
    for (const std::string& name : subkeyNamesOf(key, 0))
      ignored.push_back("subkey " + name + ": the module reads no keys below an application's");
}

// Missing is left out along with None: a value that is simply not stored takes its default and was
// not ignored.
void collectFaults(const KeyFindings& findings, std::vector<std::string>& ignored) {
  for (const Verdict& v : findings.values)
    if (v.fault != registry::ValueFault::None && v.fault != registry::ValueFault::Missing)
      ignored.push_back(v.name + ": " + faultText(v) + "; counts as missing");
  for (const KeyFindings::Tail& tail : findings.tails) {
    // The limit is tested first, since it applies however the text ends. Otherwise the reason
    // depends on the value: Environment entries end with a carriage return, the items of other
    // lists with a line feed.
    const char* why = tail.pastLimit ? "past the fiftieth name"
                      : tail.value == "Environment" ? "not ended by a carriage return"
                                                    : "not ended by a line feed";
    ignored.push_back(tail.value + " text " + quoted(tail.text) + ": " + why);
  }
}

// Finds the Environment entries that have no effect by comparing each with the finished block. Of
// the reasons "replaced later", "replaced by the module" and "template", an entry gets the first
// that fits; the remark about a line feed is added independently of them.
void collectEnvironmentFaults(const KeyFindings& findings, Application& application, bool isTemplate,
                              const Entries& instanceAdded, std::vector<std::string>& ignored) {
  Entries block = entriesOf(application.environment.block());
  const auto& entries = findings.environment;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& text = entries[i].text;
    std::string what = "Environment entry " + quoted(text);
    if (!entries[i].applied) {
      ignored.push_back(what + ": no \"=\" or an empty name, not NAME=VALUE");
      // A dropped entry is in no block, so the comparisons below would say nothing useful about
      // it.
      continue;
    }
    std::string_view name = nameOf(text);
    bool replacedLater = false;
    // For A=1 followed by a=2 the first entry is reported as replaced, since case does not matter.
    // A later entry that was itself dropped replaces nothing, hence the test of `applied`.
    for (size_t j = i + 1; j < entries.size(); ++j)
      replacedLater = replacedLater || (entries[j].applied && equalIgnoringAsciiCase(nameOf(entries[j].text), name));
    // Points into `block`, which lives until the function returns. When no later entry of the same
    // name exists, a different text under that name is put down to the module.
    const std::string* final = finalEntryNamed(block, name);
    if (replacedLater)
      ignored.push_back(what + ": replaced by a later Environment entry");
    else if (final && *final != text)
      ignored.push_back(what + ": replaced by the module's " + *final);
    else if (isTemplate && !holdsEntry(instanceAdded, text))
      ignored.push_back(what + ": a template's Environment reaches no instance");
    // Entries end at the carriage return, so a text written with CR LF leaves the line feed at the
    // head of the next entry: "A=1\r\nB=2\r" gives the second one the name "\nB", a variable no
    // program looks for.
    if (!name.empty() && name[0] == '\n')
      ignored.push_back(what + ": its name begins with a line feed (each entry ends with a carriage return; a "
                               "line feed goes before it)");
  }
}

// Names that were asked for and found missing are included, and they are the useful ones: whoever
// stores RapidFailure leaves RapidFailures missing, and nearMiss can then suggest it.
std::vector<std::string> askedNames(const KeyFindings& findings) {
  std::vector<std::string> names;
  for (const Verdict& v : findings.values) names.push_back(v.name);
  return names;
}

// Counterpart of faultText with the same limits, a REG_SZ again losing one character to the
// terminator. Missing and None give "", and warnOfValues does not ask for them.
std::string faultFix(const Verdict& v) {
  switch (v.fault) {
    case registry::ValueFault::WrongType: return "store " + v.name + " as " + typeName(v.acceptedType);
    case registry::ValueFault::WrongSize: return "store " + v.name + " as a REG_DWORD of 4 bytes";
    case registry::ValueFault::TooLong:
      return v.acceptedType == registry::kTypeSz
                 ? "shorten " + v.name + " to " + std::to_string(v.room - 1) + " characters at most"
                 : "shorten " + v.name + " to " + std::to_string(v.room) + " bytes at most";
    default: return "";
  }
}

// What a name the load never asked for at this key is: a misspelling of one it asks for, a value
// of the other kind of key, or unknown.
check::Finding unknownNameFinding(const std::string& subject, const std::string& name, const KeyFindings& here,
                                  const KeyFindings& other) {
  const std::string shown = (subject.empty() ? "module-wide value " : "value ") + name;
  // A misspelling is looked for before the other kind of key: "MaxServer" is one edit from
  // MaxServers, so the advice is to rename it.
  const std::string nearest = check::nearMiss(name, askedNames(here));
  if (!nearest.empty())
    return {check::Severity::Warning, subject,
            shown + " is not a value the module reads: it is ignored (did you mean " + nearest + "?)", "",
            "rename " + name + " to " + nearest};
  // For the root key `other` is the record of a loaded application; for an application it is the
  // root's. The advice to move a value therefore rests on what the load really asked for at the
  // other key, not on a fixed list.
  if (asked(other, name))
    return {check::Severity::Warning, subject,
            subject.empty() ? shown + " is read only in an application's subkey, not in the FASTCGI key itself: it is ignored"
                            : shown + " is read only module-wide (in the FASTCGI key itself), not in an application's "
                                      "subkey: it is ignored",
            "", subject.empty() ? "move " + name + " into the subkey of the application it is meant for"
                                : "move " + name + " to HKEY_LOCAL_MACHINE\\" + std::string(kRootKey)};
  return {check::Severity::Warning, subject, shown + " is not a value the module reads: it is ignored", "",
          "delete " + name + ", or give it the name of a value the module reads (the README's configuration reference)"};
}

// Values that do not count for their type or size, and value names the load never asked for: each
// is a warning (the configuration works, but not as written). `subject` is "" for the root key.
void warnOfValues(const std::string& subject, const std::string& path, const KeyFindings& here,
                  const KeyFindings& other, check::FindingList& problems) {
  // Raises as warnings what collectFaults lists as ignored values, this time with a fix. The two
  // use the same filter, so a change to one belongs in the other.
  for (const Verdict& v : here.values)
    if (v.fault != registry::ValueFault::None && v.fault != registry::ValueFault::Missing)
      problems.add({check::Severity::Warning, subject,
                    (subject.empty() ? "module-wide " : "") + v.name + ": " + faultText(v) +
                        ", so it counts as missing",
                    "", faultFix(v)});
  // A key's default value has an empty name. collectUnread lists it, but it gets no warning, since
  // there is no name to correct.
  for (const std::string& name : unreadValues(path, here))
    if (!name.empty()) problems.add(unknownNameFinding(subject, name, here, other));
}

void printIgnored(const std::vector<std::string>& ignored) {
  if (ignored.empty()) return;
  std::printf("    Ignored:\n");
  for (const std::string& line : ignored) std::printf("      %s\n", line.c_str());
}

// ---- The report ---------------------------------------------------------------------------------

std::string kindOf(const Application& a) {
  // An empty BindPath makes a template, and a leading dot in the name then separates an extension
  // from a file name: ".php" is an extension, "index.php" a file name.
  if (a.bindPath[0] == '\0') {
    bool extension = a.name[0] == '.';
    return std::string("template for ") + (extension ? "extension " : "file name ") + a.name +
           " (a per-script instance with a pool of its own for each existing " +
           (extension ? "script" : "file of that name") + ")";
  }
  // Port 0 sends the path to the pipe branch, as in listeningEndpoint, so the report and the check
  // for shared endpoints sort a path the same way.
  uint16_t port = transport::ParseBindPort(a.bindPath);
  if (port == 0) return "pool on named pipe " + transport::BuildPipeName(a.bindPath);
  std::string endpoint = "pool on TCP " + transport::ConnectHostOf(a.bindPath) + ":" + std::to_string(port);
  if (!transport::IsListenHostAllowed(a.bindPath)) return endpoint + " (not this machine: cannot listen, no process starts)";
  return endpoint + (transport::ListensOnAllAddresses(a.bindPath) ? " (listens on every local address" : " (listens on loopback") +
         "; one process at a time)";
}

std::string commandLineOf(const Application& a) {
  // Sized like the appPath field, and buildCommandLine is told that size. The 259 in the message
  // is written out by hand and has to follow if the field changes.
  char line[sizeof a.appPath];
  if (!buildCommandLine(a.appPath, a.args, a.argsIsScriptPath, line, sizeof line))
    return "(does not fit in 259 characters, or a path cannot be quoted: no process starts)";
  return line;
}

// A time in seconds where 0 means there is none.
std::string limitText(uint32_t seconds, const char* none) {
  // For example, 45 gives "45 s", and 0 with the text "no limit" gives "0, no limit".
  return seconds == 0 ? std::string("0, ") + none : std::to_string(seconds) + " s";
}

// How requests reach the pool's processes, each value with its origin.
void printDispatch(const char* indent, const registry::DispatchSettings& d, const registry::DispatchOrigins& o) {
  // Puts the origin at the end of each line, as in "30 s (module-wide)". The root key, pools,
  // templates and server lists all print through here and differ only in the indent and the
  // records passed.
  auto origin = [](registry::CountOrigin from) { return std::string(" (") + originText(from) + ")"; };
  field(indent, "KeepConnections",
        std::string(d.keepConnections ? "1, connections stay open between requests" : "0, one connection per request") +
            origin(o.keepConnections));
  field(indent, "QueueTimeout",
        (d.queueTimeout == 0 ? std::string("0, a request that finds every process busy gets 503 at once")
                             : std::to_string(d.queueTimeout) + " s a request waits for a busy pool") +
            origin(o.queueTimeout));
  field(indent, "ActivityTimeout", limitText(d.activityTimeout, "no limit") + origin(o.activityTimeout));
  field(indent, "RequestTimeout", limitText(d.requestTimeout, "no limit") + origin(o.requestTimeout));
  field(indent, "ConnectTimeout", limitText(d.connectTimeout, "no limit") + origin(o.connectTimeout));
  field(indent, "MaxRequests",
        (d.maxRequests == 0 ? std::string("0, no limit") : std::to_string(d.maxRequests) + " requests a process") +
            origin(o.maxRequests));
}

void printCounts(Application& a, const KeyFindings& k) {
  // The numbers come from the Application record, as the load settled them. The verdict is passed
  // only so that countLine can mention a stored number that was not used.
  field("    ", "StartServers", countLine(a.startServers, k.origins.startServers, k.verdict("StartServers")));
  field("    ", "IncrementServers", countLine(a.incrementServers, k.origins.incrementServers, k.verdict("IncrementServers")));
  field("    ", "MaxServers", countLine(a.maxServers, k.origins.maxServers, k.verdict("MaxServers")));
  field("    ", "Timeout", countLine(a.timeout, k.origins.timeout, k.verdict("Timeout")));
  printDispatch("    ", a.dispatch, k.dispatchOrigins);
  field("    ", "Filter", plainLine(std::to_string(a.filter), k.verdict("Filter")) + ", nothing acts on it");
}

std::string appPathLine(const Application& a) {
  // Asks isExecutablePresent, the same test checkProgram's callers can rely on from the module, so
  // this line does not judge the path by a rule of its own.
  if (isExecutablePresent(a)) return std::string(a.appPath) + " (exists)";
  return std::string(a.appPath) + " (missing: every start reports \"" + a.appPath + " is not executable\")";
}

// Where the pool's processes listen: a pipe pool's each on a pipe of its own.
std::string endpointsLine(const Application& a) {
  // TCP is tested first, because a port serves one process whatever StartServers says. A pipe pool
  // with StartServers 0 has no process of the module's, so it uses the bind path's pipe itself.
  // The last form shows placeholders for the parts that exist only once a process runs.
  if (transport::IsTcpBindPath(a.bindPath)) return "the bind path's port (one process)";
  if (a.startServers == 0) return "the bind path's pipe, served by a program the module does not start";
  return transport::BuildPipeName(a.bindPath) + "\\<server's process id>.<n>.<random>, one pipe per process, made by the module";
}

// Where the application finds the documents: under the host's paths, or under its own root.
std::string documentRootLine(const Application& a) {
  if (a.documentRoot[0] == '\0') return "(none: SCRIPT_FILENAME and DOCUMENT_ROOT are the host's paths)";
  return std::string(a.documentRoot) +
         " (SCRIPT_FILENAME, PATH_TRANSLATED and DOCUMENT_ROOT are sent under this root, with \"/\")";
}

void printPool(Application& a, const KeyFindings& k, const EnvironmentContext& context) {
  field("    ", "Endpoints", endpointsLine(a));
  field("    ", "Args", a.args[0] ? a.args : "(none)");
  field("    ", "DocumentRoot", documentRootLine(a));
  field("    ", "Command line", commandLineOf(a));
  printCounts(a, k);
  // The pool's record is passed here, unlike for a template, so that entries from its Environment
  // value are named as such.
  printEnvironment(context, &k, "Environment, added to the server's:", a);
}

// What the processes of a template's instances get, seen on `instance`, which the module's own code
// made from the template for a sample script. Returns what an instance adds to the environment.
Entries printTemplate(Application& a, Application& instance, const KeyFindings& k, const EnvironmentContext& context,
                      std::vector<std::string>& ignored) {
  // The Args shown are the template's, while the command line below comes from the instance. Seen
  // together they reveal when Args did not carry over.
  field("    ", "Args", a.args[0] ? a.args : "(none)");
  field("    ", "Command line", commandLineOf(instance) + " (each instance)");
  field("    ", "DocumentRoot", documentRootLine(a));
  printCounts(a, k);
  printEnvironment(context, nullptr, "Environment of each instance, added to the server's:", instance);
  // Compared with the real instance instead of assumed, so the remark goes away by itself if
  // instances come to receive the Args. Empty Args lose nothing and are not mentioned.
  if (a.args[0] && std::strcmp(a.args, instance.args) != 0)
    ignored.push_back(std::string("Args: a template's Args reach no instance (") +
                      (instance.argsIsScriptPath ? "its argument is the script's path)" : "it has none)"));
  // Handed on to collectEnvironmentFaults, which reports the template's Environment entries that
  // are not among these.
  return addedTo(context.before, instance.environment.block());
}

// Process counts the load refused for being above the module's bound, as errors: each took what a
// missing value takes (`used`, in the order StartServers, IncrementServers, MaxServers).
void checkRefusedCounts(const std::string& subject, const KeyFindings& k, const uint32_t (&used)[3],
                        check::FindingList& problems) {
  // Each row is paired with `used` by its index, so both must keep the same order or the message
  // would quote another count's number.
  const struct {
    const char* name;
    bool refused;
  } counts[] = {{"StartServers", k.origins.refused.startServers},
                {"IncrementServers", k.origins.refused.incrementServers},
                {"MaxServers", k.origins.refused.maxServers}};
  const std::string most = std::to_string(kMostProcesses);
  for (size_t i = 0; i < std::size(counts); ++i) {
    if (!counts[i].refused) continue;
    const Verdict* stored = k.verdict(counts[i].name);
    // The refusal and the stored number reach this function from different callbacks; "?" keeps
    // the message whole when no number was recorded, where dereferencing the empty optional would
    // be undefined.
    const std::string value = stored && stored->dword ? std::to_string(*stored->dword) : "?";
    const std::string name = (subject.empty() ? "module-wide " : "") + std::string(counts[i].name);
    problems.add({check::Severity::Error, subject,
                  name + " " + value + " is above " + most + ", the most processes the module runs: the load refuses "
                      "it (one line at load) and uses " + std::to_string(used[i]),
                  "", "set " + std::string(counts[i].name) + " to " + most + " or less"});
  }
}

// Leaves with 2, the code for a check that could not be made, because 1 would claim that the
// configuration has errors. It does not return, so callers can use their pointer right after the
// test.
[[noreturn]] void outOfMemory() {
  std::fprintf(stderr, "fcgicheck: out of memory\n");
  std::exit(2);
}

// Turns the origin into text here, so that checkCounts can quote it without knowing the registry's
// types.
check::CountText countText(uint32_t value, registry::CountOrigin origin) {
  return {value, std::to_string(value) + " (" + originText(origin) + ")"};
}

// [servers] An application on other machines: its servers, each asked FCGI_GET_VALUES
// (servers_check.cpp), and the values that govern them.
void printServersApplication(Application& a, const KeyFindings& k, const KeyFindings& root,
                             check::FindingList& problems) {
  // Counts, command line and environment are left out, because they describe processes and none is
  // started for this application. What remains follows the order of printApplication.
  std::printf("  %s: on other machines, %zu server(s); no process starts\n", a.name, a.remoteServers->serverCount());
  // Also takes the Servers lines that the load dropped, and adds its own findings to `problems`.
  check::printServers(a, k.serversLeftOut, problems);
  field("    ", "DocumentRoot", documentRootLine(a));
  printDispatch("    ", a.dispatch, k.dispatchOrigins);
  std::vector<std::string> ignored;
  collectFaults(k, ignored);
  const std::string path = std::string(kRootKey) + "\\" + a.name;
  collectUnread(path, k, true, ignored);
  printIgnored(ignored);
  warnOfValues(a.name, path, k, root, problems);
}

void printApplication(Application& a, Findings& findings, const EnvironmentContext& context,
                      check::FindingList& problems) {
  const KeyFindings& k = findings.at(a.name);
  // Decided before the BindPath is looked at, so that an application with a server list is not
  // described as a template or a pool.
  if (a.remoteServers) return printServersApplication(a, k, findings.at(""), problems);  // [servers]
  bool isTemplate = a.bindPath[0] == '\0';
  std::unique_ptr<Application> instance;
  // A template for an extension is given a placeholder script path, one for a file name gets null.
  // A null result is taken as memory running out. The instance is owned here and lives until the
  // function returns, past its last use in checkProgram.
  if (isTemplate && !(instance = makeInstance("<instance>", a, a.name[0] == '.' ? "<script>" : nullptr))) outOfMemory();
  std::printf("  %s: %s\n", a.name, kindOf(a).c_str());
  field("    ", "AppPath", appPathLine(a));
  std::vector<std::string> ignored;
  Entries instanceAdded;
  if (isTemplate)
    instanceAdded = printTemplate(a, *instance, k, context, ignored);
  else
    printPool(a, k, context);
  collectFaults(k, ignored);
  // Needs instanceAdded, so it has to follow printTemplate. For a pool that list is empty and is
  // not consulted.
  collectEnvironmentFaults(k, a, isTemplate, instanceAdded, ignored);
  const std::string path = std::string(kRootKey) + "\\" + a.name;
  collectUnread(path, k, true, ignored);
  printIgnored(ignored);
  // The root's record serves as the other kind of key, so that a module-wide value stored below an
  // application can be recognised.
  warnOfValues(a.name, path, k, findings.at(""), problems);
  checkRefusedCounts(a.name, k, {a.startServers, a.incrementServers, a.maxServers}, problems);
  check::checkProgram(a, isTemplate ? *instance : a, problems);
  check::checkCounts(a, countText(a.startServers, k.origins.startServers), countText(a.maxServers, k.origins.maxServers),
                     problems);
}

// The module-wide values; `anApplication` names a loaded application, whose value names tell
// which unread root values belong in a subkey ("" when none is loaded).
void printModuleSettings(Findings& findings, const std::string& anApplication, check::FindingList& problems) {
  const KeyFindings& root = findings.at("");
  // The settings that readModuleSettings filled in, so that call must come first; nothing is
  // changed through this reference.
  const GlobalSettings& g = globalSettings;
  // The state of pipe impersonation is read from the process variable, not derived from the
  // Impersonate number; anything but "1" is printed as off.
  std::string impersonation;
  (void)transport::ReadProcessVariable("_FCGI_NTAUTH_IMPERSONATE_", &impersonation);
  std::printf("Module-wide settings\n");
  field("  ", "Impersonate",
        plainLine(std::to_string(g.impersonate), root.verdict("Impersonate")) +
            (impersonation == "1" ? ", pipe impersonation on" : ", pipe impersonation off"));
  field("  ", "StartServers", countLine(g.startServers, root.origins.startServers, root.verdict("StartServers")));
  field("  ", "IncrementServers", countLine(g.incrementServers, root.origins.incrementServers, root.verdict("IncrementServers")));
  field("  ", "MaxServers", countLine(g.maxServers, root.origins.maxServers, root.verdict("MaxServers")));
  field("  ", "Timeout", countLine(g.timeout, root.origins.timeout, root.verdict("Timeout")));
  printDispatch("  ", g.dispatch, root.dispatchOrigins);
  // Stored as a DWORD: shown as the number stored (4294967295, not -1).
  field("  ", "MaxPostData", plainLine(std::to_string(static_cast<uint32_t>(g.maxPostData)), root.verdict("MaxPostData")));
  const RestartPolicy& policy = g.restartPolicy;
  field("  ", "RapidFailures",
        usedLine(policy.failuresBeforeWait, root.verdict("RapidFailures")) +
            (policy.failuresBeforeWait == 0 ? ", a pool never waits" : ", quick ends in a row before a pool waits"));
  // The policy holds milliseconds and the registry seconds. Dividing by 1000 lets usedLine compare
  // like with like: 60000 against a stored 60 gives "60 s (registry)".
  field("  ", "RapidFailureTime", usedLine(policy.rapidFailureMs / 1000, root.verdict("RapidFailureTime"), " s"));
  field("  ", "MaxRestartDelay", usedLine(policy.longestDelayMs / 1000, root.verdict("MaxRestartDelay"), " s"));
  field("  ", "StderrToClient",
        plainLine(g.stderrToClient ? "1" : "0", root.verdict("StderrToClient")) +
            (g.stderrToClient ? ", error output goes to the client" : ", error output goes to the server's log"));
  field("  ", "StopTimeout",
        usedLine(g.stopTimeoutSeconds, root.verdict("StopTimeout"), " s") + ", for the requests in flight at a stop");
  std::string names;
  // An empty name is shown as a pair of quotes. It would otherwise vanish between the commas, and
  // a list holding just one empty name would be printed as "(none)".
  for (int i = 0; i < g.customVarCount; ++i) names += (i ? ", " : "") + std::string(g.customVarNames[i][0] ? g.customVarNames[i] : "\"\"");
  field("  ", "CustomVars", plainLine(names.empty() ? "(none)" : names, root.verdict("CustomVars")));
  std::vector<std::string> ignored;
  collectFaults(root, ignored);
  collectUnread(kRootKey, root, false, ignored);
  printIgnored(ignored);
  // When no application is loaded, `anApplication` is "" and this passes the root's own record a
  // second time. The names tested are those the root never asked for, so the advice to move a
  // value into a subkey cannot appear then.
  warnOfValues("", kRootKey, root, findings.at(anApplication), problems);
}

// Why a subkey was not loaded ("AppPath missing"), and how to have it loaded.
std::string leftOutReason(const KeyFindings& k) {
  if (*k.leftOut == RegistryObserver::LeftOut::CannotOpen) return "cannot be opened";
  if (*k.leftOut == RegistryObserver::LeftOut::BindPathTooLong)
    return "BindPath is longer than the " + std::to_string(kLongestPipeBindPath) +
           " characters that leave room for each process's own pipe";
  if (*k.leftOut == RegistryObserver::LeftOut::PortOutOfRange)
    return "the port of BindPath is not a number from 1 to 65535 (it would reach another port, or a pipe)";
  // The reasons with a code of their own are dealt with above, so what remains is put down to
  // AppPath, and its verdict tells why it did not count.
  const Verdict* appPath = k.verdict("AppPath");
  const Verdict* servers = k.verdict("Servers");  // [servers] a list of another type stands for nothing
  return "AppPath " + (appPath ? faultText(*appPath) : std::string("missing")) +
         (servers && servers->fault == registry::ValueFault::WrongType ? ", and Servers " + faultText(*servers) : "");
}

// Tests the cases in the same order as leftOutReason, so that reason and fix speak of the same
// fault; a new reason needs a branch in both.
std::string leftOutFix(const KeyFindings& k) {
  if (*k.leftOut == RegistryObserver::LeftOut::CannotOpen) return "give the server's account the right to read the subkey";
  if (*k.leftOut == RegistryObserver::LeftOut::BindPathTooLong)
    return "shorten BindPath to " + std::to_string(kLongestPipeBindPath) + " characters at most";
  if (*k.leftOut == RegistryObserver::LeftOut::PortOutOfRange)
    return "give BindPath a port from 1 to 65535 after its colon (\":9000\", \"localhost:9000\")";
  const Verdict* appPath = k.verdict("AppPath");
  const Verdict* servers = k.verdict("Servers");  // [servers]
  // Tested before AppPath: a Servers value of the wrong type suggests that a list of servers was
  // wanted, so both ways out are offered.
  if (servers && servers->fault == registry::ValueFault::WrongType)
    return "store Servers as REG_MULTI_SZ (one host:port a line), or give the subkey an AppPath";
  // With no verdict on AppPath the value is treated as missing, as leftOutReason does.
  switch (appPath ? appPath->fault : registry::ValueFault::Missing) {
    case registry::ValueFault::TooLong: return "move the program to a path of 259 characters at most";
    case registry::ValueFault::Missing: return "give the subkey an AppPath (REG_SZ: the program's full path), or delete the subkey";
    default: return "store AppPath as REG_SZ";
  }
}

void printLeftOut(Findings& findings, check::FindingList& problems) {
  // The printed lines are gathered first, so that the heading appears only if there is something
  // below it, and each line is built together with its error.
  std::vector<std::string> lines;
  for (const std::string& name : findings.leftOut) {
    const KeyFindings& k = findings.at(name);
    const std::string reason = leftOutReason(k);
    lines.push_back(name + ": " + reason);
    problems.add({check::Severity::Error, name,
                  reason + ": the subkey is not loaded, and requests for " + name + " reach no application", "",
                  leftOutFix(k)});
  }
  const os::RegistryKey root = openKey(kRootKey);
  for (uint32_t index : findings.longNames) {
    // Looks the name up by the index the load reported, which points to the same subkey only while
    // none is added or removed in between. "?" stands in when no name comes back.
    const std::vector<std::string> named = subkeyNamesOf(root, index, 1);
    const std::string name = named.empty() ? std::string("?") : named[0];
    const std::string length = std::to_string(name.size());
    lines.push_back(name + ": a name of " + length + " characters (31 at most)");
    problems.add({check::Severity::Error, name,
                  "a subkey name of " + length + " characters (31 at most): the subkey is not loaded (one line at "
                      "load), and requests for it reach no application; the subkeys after it load",
                  "", "rename the subkey to 31 characters at most"});
  }
  if (lines.empty()) return;
  std::printf("Subkeys not loaded\n");
  for (const std::string& line : lines) std::printf("  %s\n", line.c_str());
  std::printf("\n");
}

// This process's HKEY_LOCAL_MACHINE becomes HKEY_LOCAL_MACHINE\`root`, as nshttpd does for the module.
bool redirectLocalMachine(const std::string& root, os::RegistryKey& key) {
  // Opened before the redirection takes effect, so `root` is still resolved below the real
  // HKEY_LOCAL_MACHINE. The key is handed back through `key`, whose valid() later tells main that
  // there is a redirection to end.
  key = openKey(root.c_str());
  return os::redirectLocalMachine(key);
}

bool rootKeyExists() { return openKey(kRootKey).valid(); }

// A warning and not an error, so an empty configuration leaves the exit code at 0. report adds it
// both when the root key is absent and when it holds no subkey.
check::Finding noApplication() {
  return {check::Severity::Warning, "", "no application is configured: the module serves no request", "",
          std::string("add a subkey per application below HKEY_LOCAL_MACHINE\\") + kRootKey +
              " (the README's configuration reference)"};
}

// The configuration the report is about: `label`, else the key it reads.
int report(const std::string& registryRoot, const std::string& label) {
  // Only for display: with the root TEST it reads "HKLM\TEST\SOFTWARE\FASTCGI", while the code
  // opens just kRootKey and the redirection supplies the rest. main must therefore redirect before
  // it calls this.
  const std::string key = "HKLM\\" + (registryRoot.empty() ? std::string() : registryRoot + "\\") + kRootKey;
  const std::string shown = label.empty() ? key : label;
  check::FindingList problems;
  // An absent key is an empty configuration, not a failure: one warning, exit code 0, and no load
  // is attempted.
  if (!rootKeyExists()) {
    const std::string missing = label.empty() ? key + " does not exist"
                                              : label + " holds no key HKEY_LOCAL_MACHINE\\" + kRootKey;
    std::printf("%s: the module loads no application (MaxPostData 0, no CustomVars)\n\n", missing.c_str());
    problems.add(noApplication());
    problems.print();
    return 0;
  }
  std::printf("%s, as the module will load it\n\n", shown.c_str());

  EnvironmentContext context;
  // Must be taken before the calls below. Whatever they set in the process environment would
  // otherwise count as the server's own and be missing from each application's printed entries.
  context.before = processEntries();
  // The module's load, step by step, without the manager's transport and monitor: nothing here
  // starts a process or takes a connection.
  announceInterface();
  Findings findings;
  // Comes before loadApplications, because an application without a count of its own can take the
  // module-wide one.
  readModuleSettings(&findings);
  ApplicationManager manager;
  loadApplications(manager, &findings);
  context.after = processEntries();

  Application* first = manager.first.load();
  printModuleSettings(findings, first ? first->name : "", problems);
  checkRefusedCounts("", findings.at(""),
                     {globalSettings.startServers, globalSettings.incrementServers, globalSettings.maxServers}, problems);
  // Holds plain pointers to records that stay with the manager, so it may be used only until
  // freeApplications.
  std::vector<Application*> table;
  for (Application* a = manager.first.load(); a; a = nextApplication(a)) table.push_back(a);
  std::printf("\nApplications, in table order (%zu)\n", table.size());
  for (Application* a : table) printApplication(*a, findings, context, problems);
  std::printf("\n");
  // Needs the complete table, since two pools on one endpoint can be found only by comparing them
  // with each other.
  check::checkEndpoints(table, problems);
  printLeftOut(findings, problems);
  // When a subkey was left out, its own error already explains why nothing is served, and advice
  // to add a subkey would mislead.
  if (table.empty() && findings.leftOut.empty() && findings.longNames.empty()) problems.add(noApplication());
  problems.print();

  // Comes after the last use of `table` and `first`, whose records belong to the manager. The
  // findings hold strings of their own.
  freeApplications(manager);
  return problems.hasErrors() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string registryRoot, label;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option that stands last, without its value, fails this test and ends in the
    // unknown-argument branch with exit code 2. Otherwise the value is consumed here by ++i, so a
    // value that looks like an option is not parsed as one.
    if (arg == "--registry-root" && i + 1 < argc) {
      registryRoot = argv[++i];
    } else if (arg == "--as" && i + 1 < argc) {
      label = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      std::fprintf(stderr, "fcgicheck: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // Declared outside the branch so that the key stays open for the whole report; without
  // --registry-root it remains invalid.
  os::RegistryKey redirected;
  if (!registryRoot.empty() && !redirectLocalMachine(registryRoot, redirected)) {
    // The configuration is named as the user knows it: with --as, not by the key it was put in.
    if (!label.empty())
      std::fprintf(stderr, "fcgicheck: %s could not be read\n", label.c_str());
    else
      std::fprintf(stderr, "fcgicheck: no key HKEY_LOCAL_MACHINE\\%s\n", registryRoot.c_str());
    return 2;
  }
  int rc = report(registryRoot, label);
  std::fflush(stdout);
  // A failed redirection has already returned above, so a valid key here means that one is in
  // force. It is ended after report, which reads the registry until its last section.
  if (redirected.valid()) os::endLocalMachineRedirection();
  return rc;
}
