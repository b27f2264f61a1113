// An isolated FastCGI configuration: HKLM\SOFTWARE\FcgiTests\<unique>\SOFTWARE\FASTCGI.
//
//   PrivateRegistry registry;
//   registry.setDword("", "Impersonate", 0);                 // a value of the FASTCGI key itself
//   registry.setString("php", "ExecPath", "C:\\php.exe");     // creates the subkey "php"
//   options.registryRoot = registry.root();                  // HostOptions: the server's HKLM
//   auto scope = registry.overrideLocalMachine();            // or this process's own HKLM
//
// The tree is deleted when the owner goes (stop servers that use it first). Every write goes
// through a handle opened at construction, so it lands there also while this process's
// HKEY_LOCAL_MACHINE is redirected.
#pragma once

#include "os_win32/unique_handles.h"

#include <cstdint>
#include <map>
#include <string>

namespace fcgitest {

class PrivateRegistry {
 public:
  enum class FastcgiKey { Created, LeftToTheTest };
  // The FASTCGI key is created at once, or (LeftToTheTest) with the first value or key() below it.
  explicit PrivateRegistry(FastcgiKey fastcgiKey = FastcgiKey::Created);
  ~PrivateRegistry();
  PrivateRegistry(const PrivateRegistry&) = delete;
  PrivateRegistry& operator=(const PrivateRegistry&) = delete;

  bool ok() const { return ok_; }
  // "SOFTWARE\FcgiTests\<unique>": pass it to nshttpd's --registry-root.
  const std::string& root() const { return root_; }
  // root() + "\SOFTWARE\FASTCGI", under HKEY_LOCAL_MACHINE.
  std::string fastcgiKey() const { return root_ + "\\SOFTWARE\\FASTCGI"; }

  // `subkey` is relative to the FASTCGI key ("" for the key itself, "app" or "app\\x").
  bool createSubkey(const std::string& subkey) const;
  bool setString(const std::string& subkey, const std::string& name, const std::string& value) const;
  bool setDword(const std::string& subkey, const std::string& name, uint32_t value) const;
  // A REG_MULTI_SZ or any other type, with the raw bytes given.
  bool setRaw(const std::string& subkey, const std::string& name, DWORD type, const std::string& bytes) const;
  // The key `subkey` (as above), created when missing and kept open while the registry lives: for
  // the value writers on a key below (setValue, setKeyDword, setKeyText). Null when it cannot be made.
  HKEY key(const std::string& subkey);

  // While the returned object lives, this process's HKEY_LOCAL_MACHINE is root(): the module's
  // reads of HKLM\SOFTWARE\FASTCGI, in-process, see this configuration.
  class LocalMachineOverride {
   public:
    explicit LocalMachineOverride(HKEY root);
    ~LocalMachineOverride();
    LocalMachineOverride(LocalMachineOverride&& other) noexcept = default;
    LocalMachineOverride(const LocalMachineOverride&) = delete;
    LocalMachineOverride& operator=(const LocalMachineOverride&) = delete;
    bool active() const { return key_.valid(); }

   private:
    win::UniqueRegKey key_;
  };
  [[nodiscard]] LocalMachineOverride overrideLocalMachine() const;

 private:
  std::string root_;
  bool ok_ = false;
  win::UniqueRegKey rootKey_;
  std::map<std::string, win::UniqueRegKey> keys_;
  // `subkey` below the FASTCGI key, opened (created when missing) through rootKey_.
  bool open(const std::string& subkey, win::UniqueRegKey& key) const;
  bool write(const std::string& subkey, const std::string& name, DWORD type, const void* data, DWORD size) const;
};

// Values written on an open key, of any type (the bytes as given), a REG_DWORD, a REG_SZ with its
// terminator.
bool setValue(HKEY key, const char* name, DWORD type, const std::string& bytes);
bool setKeyDword(HKEY key, const char* name, DWORD value);
bool setKeyText(HKEY key, const char* name, const std::string& text);

}  // namespace fcgitest
