#include "tests/support/private_registry.h"

#include <atomic>

#include "os_win32/unique_handles.h"

namespace fcgitest {
namespace {

constexpr const char* kTestsKey = "SOFTWARE\\FcgiTests";
constexpr const char* kFastcgiBelowRoot = "SOFTWARE\\FASTCGI";

bool createKey(HKEY parent, const std::string& path, win::UniqueRegKey& key) {
  return ::RegCreateKeyExA(parent, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr) ==
         ERROR_SUCCESS;
}

}  // namespace

PrivateRegistry::PrivateRegistry(FastcgiKey fastcgiKey) {
  static std::atomic<unsigned> counter{0};
  root_ = std::string(kTestsKey) + "\\" + std::to_string(::GetCurrentProcessId()) + "-" +
          std::to_string(::GetTickCount()) + "-" + std::to_string(counter++);
  ok_ = createKey(HKEY_LOCAL_MACHINE, root_, rootKey_);
  if (ok_ && fastcgiKey == FastcgiKey::Created) ok_ = createSubkey("");
}

PrivateRegistry::~PrivateRegistry() {
  keys_.clear();
  rootKey_.reset();
  ::RegDeleteTreeA(HKEY_LOCAL_MACHINE, root_.c_str());
  // The parent goes too once no other test holds a key under it.
  ::RegDeleteKeyA(HKEY_LOCAL_MACHINE, kTestsKey);
}

bool PrivateRegistry::open(const std::string& subkey, win::UniqueRegKey& key) const {
  return rootKey_ && createKey(rootKey_.get(), subkey.empty() ? kFastcgiBelowRoot
                                                              : std::string(kFastcgiBelowRoot) + "\\" + subkey,
                               key);
}

bool PrivateRegistry::createSubkey(const std::string& subkey) const {
  win::UniqueRegKey key;
  return open(subkey, key);
}

HKEY PrivateRegistry::key(const std::string& subkey) {
  win::UniqueRegKey& kept = keys_[subkey];
  if (!kept && !open(subkey, kept)) return nullptr;
  return kept.get();
}

bool PrivateRegistry::write(const std::string& subkey, const std::string& name, DWORD type, const void* data,
                            DWORD size) const {
  win::UniqueRegKey key;
  return open(subkey, key) &&
         ::RegSetValueExA(key.get(), name.c_str(), 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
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
  if (!rootKey_ || ::RegOpenKeyExA(rootKey_.get(), nullptr, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) key = nullptr;
  return LocalMachineOverride(key);
}

bool setValue(HKEY key, const char* name, DWORD type, const std::string& bytes) {
  return ::RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size())) == ERROR_SUCCESS;
}

bool setKeyDword(HKEY key, const char* name, DWORD value) {
  return setValue(key, name, REG_DWORD, std::string(reinterpret_cast<const char*>(&value), sizeof value));
}

bool setKeyText(HKEY key, const char* name, const std::string& text) {
  return setValue(key, name, REG_SZ, std::string(text.c_str(), text.size() + 1));
}

}  // namespace fcgitest
