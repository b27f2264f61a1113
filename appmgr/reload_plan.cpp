// The reload's decision over two tables of plain settings.
#include "appmgr/reload_plan.h"

#include <cstring>
#include <string_view>

#include "base/ascii.h"

namespace reload {

namespace {

// Must compare each field of DispatchSettings: one left out here would let a reload that changes
// only that field keep the old application, and the new value would not take effect.
bool sameDispatch(const registry::DispatchSettings& a, const registry::DispatchSettings& b) {
  return a.keepConnections == b.keepConnections && a.queueTimeout == b.queueTimeout &&
         a.activityTimeout == b.activityTimeout && a.requestTimeout == b.requestTimeout &&
         a.maxRequests == b.maxRequests && a.connectTimeout == b.connectTimeout;
}

bool sameName(const std::string& a, const std::string& b) { return base::equalIgnoringAsciiCase(a.c_str(), b.c_str()); }

// The place of `name` in `table`, or -1.
long placeOf(const std::vector<AppSettings>& table, const std::string& name) {
  for (size_t i = 0; i < table.size(); ++i)
    if (sameName(table[i].name, name)) return static_cast<long>(i);
  return -1;
}

// The place of the first application of `table` that listens on the bind path of the one at
// `place` (itself when none before it does); a template's empty bind path is shared with none.
size_t poolOwnerOf(const std::vector<AppSettings>& table, size_t place) {
  if (table[place].bindPath.empty()) return place;
  // The strict i < place keeps an entry from matching itself. With bind paths x, y, X the entry at
  // place 2 gets owner 0, since case is ignored.
  for (size_t i = 0; i < place; ++i)
    if (base::equalIgnoringAsciiCase(table[i].bindPath.c_str(), table[place].bindPath.c_str())) return i;
  return place;
}

}  // namespace

bool sameSettings(const AppSettings& a, const AppSettings& b) {
  // Only the name ignores case here. A bind path that differs just in case makes the settings
  // unequal, though poolOwnerOf takes both spellings for one pool.
  return sameName(a.name, b.name) && a.bindPath == b.bindPath && a.appPath == b.appPath && a.args == b.args &&
         a.documentRoot == b.documentRoot && a.environment == b.environment && a.servers == b.servers &&
         a.filter == b.filter &&
         a.startServers == b.startServers && a.incrementServers == b.incrementServers &&
         a.maxServers == b.maxServers && a.timeout == b.timeout && sameDispatch(a.dispatch, b.dispatch);
}

namespace {

bool isPerProcessEntry(std::string_view entry) {
  for (const char* name : kPerProcessVariables) {
    const size_t length = std::strlen(name);
    // The size test comes first so that entry[length] stays inside the view. "_FCGI_MUTEX_=8"
    // matches; "_FCGI_MUTEX_X=8" does not, its character after the name being X.
    if (entry.size() > length && entry[length] == '=' && base::equalIgnoringAsciiCase(entry.substr(0, length), name))
      return true;
  }
  return false;
}

}  // namespace

std::string environmentText(const char* block) {
  std::string text;
  for (const char* entry = block; entry && *entry; entry += std::strlen(entry) + 1) {
    if (isPerProcessEntry(entry)) continue;
    text += entry;
    // The terminator stays in the text so that the entries "A=1" and "B=2" cannot equal the single
    // entry "A=1B=2".
    text += '\0';
  }
  return text;
}

Plan planReload(const std::vector<AppSettings>& inForce, const std::vector<AppSettings>& loaded) {
  Plan plan;
  plan.loaded.assign(loaded.size(), Fate::Added);
  plan.retired.assign(inForce.size(), true);
  std::vector<long> oldPlace(loaded.size(), -1);
  for (size_t i = 0; i < loaded.size(); ++i) {
    const long old = placeOf(inForce, loaded[i].name);
    oldPlace[i] = old;
    if (old < 0) continue;
    // A match by name counts as Changed, its old entry still retired, until both tests below pass.
    plan.loaded[i] = Fate::Changed;
    if (!sameSettings(inForce[static_cast<size_t>(old)], loaded[i])) continue;
    // Owners come first in table order, so their fate is known here.
    const size_t owner = poolOwnerOf(loaded, i);
    const size_t oldOwner = poolOwnerOf(inForce, static_cast<size_t>(old));
    // If a and b share a pipe and a changes, b becomes Changed too, even with equal settings. An
    // application that now owns its pool must have owned it before as well.
    const bool ownerKept = owner == i ? oldOwner == static_cast<size_t>(old)
                                      : plan.loaded[owner] == Fate::Kept && oldPlace[owner] == static_cast<long>(oldOwner);
    if (!ownerKept) continue;
    plan.loaded[i] = Fate::Kept;
    plan.retired[static_cast<size_t>(old)] = false;
  }
  for (Fate fate : plan.loaded) {
    if (fate == Fate::Added) ++plan.added;
    if (fate == Fate::Changed) ++plan.changed;
    if (fate == Fate::Kept) ++plan.kept;
  }
  // Relies on each loaded name matching a different application in force. Three in force with one
  // kept and one changed leave 3 - 1 - 1 = 1 removed.
  plan.removed = static_cast<uint32_t>(inForce.size()) - plan.kept - plan.changed;
  return plan;
}

}  // namespace reload
