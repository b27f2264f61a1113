/*
 * Builds a throwaway registry tree for each object and, on request, makes it this process's
 * HKEY_LOCAL_MACHINE. The constructor names and creates the tree, the value setters funnel into
 * write(), which creates the subkey it needs, and the destructor deletes the tree. These paths are
 * resolved through HKEY_LOCAL_MACHINE, so an override must end before further writes or the
 * destructor, or they would look inside the redirected tree.
 */
#include "tests/support/private_registry.h"

#include <atomic>

#include "os_win32/unique_handles.h"

namespace fcgitest {
namespace {

constexpr const char* kTestsKey = "SOFTWARE\\FcgiTests";

}  // namespace

PrivateRegistry::PrivateRegistry() {
  // The process id separates test programs running side by side; the counter separates objects
  // made within one tick.
  static std::atomic<unsigned> counter{0};
  root_ = std::string(kTestsKey) + "\\" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(::GetTickCount()) + "-" + std::to_string(counter++);
  win::UniqueRegKey key;
  // Creating the deepest key also creates the missing ones above it, root_ included.
  ok_ = ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, fastcgiKey().c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                          key.put(), nullptr) == ERROR_SUCCESS;
}

PrivateRegistry::~PrivateRegistry() {
  ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, root_.c_str());
  // The parent goes too once no other test holds a key under it.
  ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kTestsKey);
}

bool PrivateRegistry::createSubkey(const std::string& subkey) const {
  std::string path = subkey.empty() ? fastcgiKey() : fastcgiKey() + "\\" + subkey;
  win::UniqueRegKey key;
  return ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                           nullptr) == ERROR_SUCCESS;
}

bool PrivateRegistry::write(const std::string& subkey, const std::string& name, DWORD type, const void* data,
                            DWORD size) const {
  std::string path = subkey.empty() ? fastcgiKey() : fastcgiKey() + "\\" + subkey;
  win::UniqueRegKey key;
  if (::RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                        nullptr) != ERROR_SUCCESS)
    return false;
  return ::RegSetValueExA(key.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

bool PrivateRegistry::setString(const std::string& subkey, const std::string& name, const std::string& value) const {
  // The stored size counts the terminating null, so "abc" is written as 4 bytes.
  return write(subkey, name, REG_SZ, value.c_str(), static_cast<DWORD>(value.size() + 1));
}

bool PrivateRegistry::setDword(const std::string& subkey, const std::string& name, uint32_t value) const {
  DWORD data = value;
  return write(subkey, name, REG_DWORD, &data, sizeof data);
}

bool PrivateRegistry::setRaw(const std::string& subkey, const std::string& name, DWORD type,
                             const std::string& bytes) const {
  // Nothing is appended: terminators that a string type needs must already be in `bytes`.
  return write(subkey, name, type, bytes.data(), static_cast<DWORD>(bytes.size()));
}

PrivateRegistry::LocalMachineOverride::LocalMachineOverride(HKEY root) : key_(root) {
  // A failed redirect drops the key, so active() is false and the destructor has nothing to undo.
  if (key_ && ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, key_.get()) != ERROR_SUCCESS) key_.reset();
}

PrivateRegistry::LocalMachineOverride::~LocalMachineOverride() {
  // A null key puts back the predefined HKEY_LOCAL_MACHINE for the whole process.
  if (key_) ::RegOverridePredefKey(HKEY_LOCAL_MACHINE, nullptr);
}

PrivateRegistry::LocalMachineOverride PrivateRegistry::overrideLocalMachine() const {
  HKEY key = nullptr;
  if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, root_.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) key = nullptr;
  return LocalMachineOverride(key);
}

}  // namespace fcgitest
