#include "common/daemon_thread.h"

#include <pthread.h>

#include <cxxabi.h>

#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "common/log.h"

namespace gv {

namespace {

// What the new thread owns.
struct Daemon {
  std::string name;
  std::function<void()> fn;
};

extern "C" void* run_daemon(void* arg) {
  std::unique_ptr<Daemon> d(static_cast<Daemon*>(arg));
  // Linux keeps 15 bytes and a terminator; a longer name is refused whole.
  pthread_setname_np(pthread_self(), d->name.substr(0, 15).c_str());
  try {
    d->fn();
  } catch (const abi::__forced_unwind&) {
    throw;  // pthread_exit or cancellation unwinds through here
  } catch (const std::exception& e) {
    log(d->name + " ended: " + e.what());
  } catch (...) {
    log(d->name + " ended by an unknown failure");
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

void start_daemon(std::string name, std::function<void()> fn) {
  const DetachedAttr attr;
  auto owned = std::make_unique<Daemon>(Daemon{std::move(name), std::move(fn)});
  pthread_t id{};
  if (const int rc = pthread_create(&id, attr.get(), run_daemon, owned.get()); rc != 0)
    throw std::system_error(rc, std::generic_category(), "cannot start a thread");
  (void)owned.release();  // the new thread owns it now
}

}  // namespace gv
