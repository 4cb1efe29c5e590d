#include "agent_main/api/api_pool.h"

#include <malloc.h>

#include <cxxabi.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <typeinfo>

#include "agent_main/api/api_handler.h"
#include "common/daemon_thread.h"

namespace gv::agent {

namespace {

// The report for a failure that a route does not catch, on the error stream,
// written in one piece so that concurrent reports do not interleave.
void report_failure(const std::string& peer, std::exception_ptr e) {
  std::string text = "----------------------------------------\n";
  text += "Exception occurred during processing of request from " + peer + "\n";
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(ex).name(), nullptr, nullptr, &status);
    text += std::string(status == 0 && name ? name : typeid(ex).name()) + ": " + ex.what() + "\n";
    std::free(name);
  } catch (...) {
    text += "unknown exception\n";
  }
  text += "----------------------------------------\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

void serve_connection(http::Stream& stream, std::string& rest, const Handler& handler) noexcept {
  try {
    std::optional<http::Response> response;
    try {
      const std::optional<http::RequestHead> head = http::read_head(stream, rest);
      if (!head) {
        stream.finish();
        return;
      }
      response = handler.handle(*head, stream, rest);
    } catch (const http::HttpLayerError& e) {
      response = http::error_response(e.status(), e.what());
    }
    stream.write_all(http::serialize(*response));
    stream.finish();
  } catch (const http::ConnectionError&) {
    // Broken, reset, timed out or closed by the client: nothing to answer, nothing to report.
  } catch (...) {
    // A failure the route does not catch: no answer, a report, serve on.
    report_failure(stream.peer(), std::current_exception());
  }
}

ServePool::ServePool(std::shared_ptr<const Handler> handler, size_t max_threads, std::chrono::milliseconds idle_exit)
    : handler_(std::move(handler)), max_threads_(std::max<size_t>(max_threads, 1)), idle_exit_(idle_exit) {}

std::shared_ptr<ServePool> ServePool::create(std::shared_ptr<const Handler> handler, size_t max_threads,
                                             std::chrono::milliseconds idle_exit) {
  return std::shared_ptr<ServePool>(new ServePool(std::move(handler), max_threads, idle_exit));
}

void ServePool::submit(Job job) {
  std::unique_lock lock(mu_);
  queue_.push_back(std::move(job));
  if (!idle_threads_.empty()) {
    // The thread that went idle last takes it, so that under light traffic
    // one thread does the work and the others reach their idle limit.
    IdleThread* t = idle_threads_.back();
    idle_threads_.pop_back();
    t->called = true;
    t->wake.notify_one();
    return;
  }
  if (threads_ >= max_threads_ || closed_) return;  // the next free thread takes it
  ++threads_;
  lock.unlock();
  try {
    start_daemon("gv-serve", [self = shared_from_this()] { self->run(); });
  } catch (const std::system_error&) {
    lock.lock();
    --threads_;
    if (threads_ == 0) {
      // Nobody will take the queue: drop it rather than hold it for ever.
      std::deque<Job> dropped;
      dropped.swap(queue_);
      idle_.notify_all();
      lock.unlock();
    }
  }
}

void ServePool::run() noexcept {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (closed_) break;
      IdleThread me;
      idle_threads_.push_back(&me);
      me.wake.wait_for(lock, idle_exit_, [&] { return me.called || closed_; });
      if (!me.called) std::erase(idle_threads_, &me);
      if (queue_.empty()) break;
    }
    Job job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    serve_connection(*job.stream, job.rest, *handler_);
    job.stream.reset();  // closes the connection before it stops counting
    lock.lock();
    --busy_;
    idle_.notify_all();
  }
  const bool last = --threads_ == 0;
  ++ending_;
  idle_.notify_all();
  lock.unlock();
  // The TLS library's per-thread state (requests that called the cloud or
  // served HTTPS) goes now rather than in its thread-exit hook, so that
  // whoever waits for this thread to end is ordered after it.
  OPENSSL_thread_stop();
  // A quiet listener gives back what a busy spell took from the heap.
  if (last) malloc_trim(0);
  lock.lock();
  --ending_;
  idle_.notify_all();
}

size_t ServePool::open() const {
  std::lock_guard lock(mu_);
  return queue_.size() + busy_;
}

size_t ServePool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

bool ServePool::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return idle_.wait_until(lock, deadline, [this] { return queue_.empty() && busy_ == 0; });
}

bool ServePool::wait_ended(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  const auto ended = [this] { return threads_ == 0 && ending_ == 0; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    idle_.wait(lock, ended);
    return true;
  }
  return idle_.wait_until(lock, deadline, ended);
}

void ServePool::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (IdleThread* t : idle_threads_) t->wake.notify_one();
}

}  // namespace gv::agent
