#pragma once
// The threads that serve a listener's requests once their heads are in.
// Internal to the listeners.
//
// Threads are started on demand up to a bound and end after a while without
// work, so a quiet agent keeps none and a busy one never has more than the
// bound. Requests beyond it wait in arrival order for the next free thread.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent_main/api/api_http.h"

namespace gv::agent {

class Handler;

class ServePool : public std::enable_shared_from_this<ServePool> {
 public:
  struct Job {
    std::unique_ptr<http::Stream> stream;
    std::string rest;  // bytes already read: the head and the start of the body
  };

  static std::shared_ptr<ServePool> create(std::shared_ptr<const Handler> handler, size_t max_threads,
                                           std::chrono::milliseconds idle_exit);

  // Queues a connection for the next free thread, starting one when all are
  // busy and the bound allows. Never blocks. When no thread can be started
  // and none runs, the connection is dropped unanswered.
  void submit(Job job);

  // Connections queued or being served.
  [[nodiscard]] size_t open() const;
  [[nodiscard]] size_t threads() const;

  // Waits until no connection is queued or served, or until `deadline`;
  // true when none is left.
  bool drain(std::chrono::steady_clock::time_point deadline);

  // Threads end once the queue is empty; no new thread starts.
  void close();

  // Waits until every thread has ended, or until `deadline`; true when none
  // is left. A thread counts as ended once it has let go of the TLS
  // library's per-thread state, so the process may end or tear that library
  // down from then on.
  bool wait_ended(std::chrono::steady_clock::time_point deadline);

 private:
  ServePool(std::shared_ptr<const Handler> handler, size_t max_threads, std::chrono::milliseconds idle_exit);
  void run() noexcept;

  const std::shared_ptr<const Handler> handler_;
  const size_t max_threads_;
  const std::chrono::milliseconds idle_exit_;

  // A thread waiting for work; `called` when a job was handed to it.
  struct IdleThread {
    std::condition_variable wake;
    bool called = false;
  };

  mutable std::mutex mu_;
  std::condition_variable idle_;  // a job finished
  std::deque<Job> queue_;
  size_t threads_ = 0;
  std::vector<IdleThread*> idle_threads_;  // waiting for work, the latest last
  size_t busy_ = 0;     // jobs being served
  size_t ending_ = 0;   // threads no longer counted, still letting go of their state
  bool closed_ = false;
};

// Serves one connection: one request, one answer, close.
void serve_connection(http::Stream& stream, std::string& rest, const Handler& handler) noexcept;

}  // namespace gv::agent
