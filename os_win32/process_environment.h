// The process environment as the transport reads and edits it.
//
// Entries are put with the C runtime's putenv, which also updates the system's copy that child
// environment blocks are made from; reads go to the system's copy, so they see entries put by any
// module of the process.
#pragma once

#include <string>

namespace transport {

// The value of a variable of the process environment; false when it is absent.
bool ReadProcessVariable(const char* name, std::string* value);

// Puts one "name=value" entry into the process environment, replacing any earlier one.
void PutProcessEntry(const char* entry);

}  // namespace transport
