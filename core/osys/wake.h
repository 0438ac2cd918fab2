// A wake descriptor for threads that poll: raising it makes it readable.
#pragma once

namespace vormel::osys {

// An eventfd; raises before the waiter clears it add up to one wake-up.
class Wake {
 public:
  Wake();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  void Raise();
  void Clear();
  // -1 when the kernel gave none.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace vormel::osys
