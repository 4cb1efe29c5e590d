/*
 * Keeps the operations behind the API routes in maps keyed by operation, plus the two page
 * functions, all under one mutex; lookups hand back copies, or empty functions when nothing is
 * registered. The process registry and the update source are heap objects made on first use and
 * never freed.
 */
#include "agent_main/api/api_routes.h"

namespace gv::agent {

void Operations::register_operation(Op op, Operation fn) {
  std::lock_guard lock(mu_);
  ops_[op] = std::move(fn);
}

void Operations::register_audio_operation(AudioOp op, AudioOperation fn) {
  std::lock_guard lock(mu_);
  audio_ops_[op] = std::move(fn);
}

void Operations::register_amp_page(PageOperation fn) {
  std::lock_guard lock(mu_);
  amp_page_ = std::move(fn);
}

void Operations::register_console_page(PageOperation fn) {
  std::lock_guard lock(mu_);
  console_page_ = std::move(fn);
}

Operation Operations::find(Op op) const {
  std::lock_guard lock(mu_);
  const auto it = ops_.find(op);
  // A copy, so the caller runs the operation after the lock is released and a later registration
  // cannot change it midway.
  return it == ops_.end() ? Operation() : it->second;
}

AudioOperation Operations::find(AudioOp op) const {
  std::lock_guard lock(mu_);
  const auto it = audio_ops_.find(op);
  return it == audio_ops_.end() ? AudioOperation() : it->second;
}

PageOperation Operations::amp_page() const {
  std::lock_guard lock(mu_);
  return amp_page_;
}

PageOperation Operations::console_page() const {
  std::lock_guard lock(mu_);
  return console_page_;
}

namespace {
// Never destroyed: request threads may still dispatch while the process exits.
const std::shared_ptr<Operations>& process_operations() {
  static auto* ops = new std::shared_ptr<Operations>(std::make_shared<Operations>());
  return *ops;
}
}  // namespace

std::shared_ptr<const Operations> shared_operations() { return process_operations(); }
Operations& operations() { return *process_operations(); }

namespace {

std::mutex& update_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
UpdateSource& update_source() {
  static auto* fn = new UpdateSource;
  return *fn;
}

}  // namespace

void set_update_source(UpdateSource fn) {
  std::lock_guard lock(update_mu());
  update_source() = std::move(fn);
}

UpdateInfo current_update_info() {
  UpdateSource fn;
  {
    std::lock_guard lock(update_mu());
    // Copied under the lock and called outside it, so a slow source never blocks
    // set_update_source.
    fn = update_source();
  }
  // No source installed yet: both fields stay unset.
  return fn ? fn() : UpdateInfo{};
}

}  // namespace gv::agent
