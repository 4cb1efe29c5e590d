#include "common/daemon_thread.h"

#include <pthread.h>

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

namespace gv {

namespace {

extern "C" void* run_daemon(void* arg) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
  try {
    (*fn)();
  } catch (const abi::__forced_unwind&) {
    throw;  // pthread_exit or cancellation unwinds through here
  } catch (...) {
    std::terminate();
  }
  return nullptr;
}

// Owns a pthread_attr_t for the length of one start.
class DetachedAttr {
 public:
  DetachedAttr() {
    if (const int rc = pthread_attr_init(&attr_); rc != 0)
      throw std::system_error(rc, std::generic_category(), "cannot start a thread");
    if (const int rc = pthread_attr_setdetachstate(&attr_, PTHREAD_CREATE_DETACHED); rc != 0) {
      pthread_attr_destroy(&attr_);
      throw std::system_error(rc, std::generic_category(), "cannot start a thread");
    }
  }
  ~DetachedAttr() { pthread_attr_destroy(&attr_); }
  DetachedAttr(const DetachedAttr&) = delete;
  DetachedAttr& operator=(const DetachedAttr&) = delete;
  [[nodiscard]] const pthread_attr_t* get() const { return &attr_; }

 private:
  pthread_attr_t attr_{};
};

}  // namespace

void start_daemon(std::function<void()> fn) {
  const DetachedAttr attr;
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  pthread_t id{};
  if (const int rc = pthread_create(&id, attr.get(), run_daemon, owned.get()); rc != 0)
    throw std::system_error(rc, std::generic_category(), "cannot start a thread");
  (void)owned.release();  // the new thread owns it now
}

}  // namespace gv
