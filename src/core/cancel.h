#pragma once
// Per-batch cancellation: each batch owns a token; a registry lets one
// command cancel every running batch without any batch resetting another's.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/result.h"

namespace qv {

// The answer of work stopped by its batch's or its job's cancellation.
inline constexpr const char* kCancelledText = "Compression cancelled";
inline Error cancelled_error() { return make_error(kCancelledText, ErrorKind::Cancelled); }

class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true, std::memory_order_release); }
  bool cancelled() const { return flag_->load(std::memory_order_acquire); }
  bool operator==(const CancelToken& o) const { return flag_ == o.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

class CancelRegistry {
 public:
  // Registers a token for the lifetime of the returned guard.
  class Guard {
   public:
    Guard(CancelRegistry* r, CancelToken t) : reg_(r), token_(std::move(t)) {}
    ~Guard() {
      if (reg_) reg_->remove(token_);
    }
    Guard(Guard&& o) noexcept : reg_(o.reg_), token_(o.token_) { o.reg_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    const CancelToken& token() const { return token_; }

   private:
    CancelRegistry* reg_;
    CancelToken token_;
  };

  Guard enroll(CancelToken t = {}) {
    std::lock_guard<std::mutex> lock(mu_);
    tokens_.push_back(t);
    return Guard(this, t);
  }
  // Cancels every registered token; answers how many.
  size_t cancel_all() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : tokens_) t.cancel();
    return tokens_.size();
  }
  size_t running() const {
    std::lock_guard<std::mutex> lock(mu_);
    return tokens_.size();
  }

 private:
  void remove(const CancelToken& t) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = tokens_.begin(); it != tokens_.end(); ++it)
      if (*it == t) {
        tokens_.erase(it);
        return;
      }
  }
  mutable std::mutex mu_;
  std::vector<CancelToken> tokens_;
};

// The image batches of the process (cancel_compression cancels all of them).
CancelRegistry& image_batches();
// The video jobs of the process.
CancelRegistry& video_jobs();

}  // namespace qv
