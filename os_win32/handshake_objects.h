// The objects a parent hands to each application process it starts: an event that tells the
// process to finish and a mutex it holds around each accept. Both are inheritable; the child
// learns their handle numbers from its environment.
//
//   os::InheritableEvent shutdown;  shutdown.create();  shutdown.numberText(text, room);  shutdown.set();
//   os::InheritableMutex accept;    accept.create();    accept.numberText(text, room);
#pragma once

#include <cstddef>
#include <cstdint>

namespace os {

// An inheritable handle, closed by its owner.
class InheritableHandle {
 public:
  InheritableHandle() noexcept = default;
  ~InheritableHandle();
  InheritableHandle(const InheritableHandle&) = delete;
  InheritableHandle& operator=(const InheritableHandle&) = delete;

  bool valid() const noexcept { return handle_ != nullptr; }
  // The handle itself, for the list of what one child inherits.
  void* get() const noexcept { return handle_; }
  // Clears the inherit flag once the child that needed it has its copy: no later child, of this
  // module or of anything else in the process, inherits this one.
  void keepToThisProcess() const noexcept;
  // The handle's number as the child reads it back: a signed decimal value.
  long number() const noexcept;
  // That number in decimal, terminated; false when it does not fit in `room`.
  bool numberText(char* out, size_t room) const noexcept;

 protected:
  void adopt(void* handle) noexcept;
  void* handle_ = nullptr;
};

// A manual-reset event, not set when made.
class InheritableEvent : public InheritableHandle {
 public:
  [[nodiscard]] bool create() noexcept;
  void set() const noexcept;
};

// A mutex, unowned when made.
class InheritableMutex : public InheritableHandle {
 public:
  [[nodiscard]] bool create() noexcept;
};

}  // namespace os
