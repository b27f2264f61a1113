// An isolated FastCGI configuration: HKLM\SOFTWARE\FcgiTests\<unique>\SOFTWARE\FASTCGI.
//
//   PrivateRegistry registry;
//   registry.setDword("", "Impersonate", 0);                 // a value of the FASTCGI key itself
//   registry.setString("php", "ExecPath", "C:\\php.exe");     // creates the subkey "php"
//   options.registryRoot = registry.root();                  // HostOptions: the server's HKLM
//   auto scope = registry.overrideLocalMachine();            // or this process's own HKLM
//
// The tree is deleted when the owner goes (stop servers that use it first).
#pragma once

#include "os_win32/unique_handles.h"

#include <cstdint>
#include <string>

namespace fcgitest {

class PrivateRegistry {
 public:
  PrivateRegistry();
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
  bool write(const std::string& subkey, const std::string& name, DWORD type, const void* data, DWORD size) const;
};

}  // namespace fcgitest
