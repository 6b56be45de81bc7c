/*
 * Acquire lends an idle slot, or makes a new one while fewer than size_ exist. A Lease hands its
 * slot back through Release when it is destroyed. One condition variable wakes whoever waits in
 * Acquire or WaitIdle. Every easy handle is attached to one share handle, made first and cleaned
 * up last, whose lock callbacks use one mutex per kind of shared data.
 */
#include "egress/curl_pool.h"

#include <algorithm>

namespace egress {

struct CurlPool::Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;  // what it fetched last

  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot() = default;
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

namespace {

void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLSH* NewShare(std::mutex* locks) {
  InitCurl();
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_USERDATA, locks);
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
        // `data` indexes share_mu_, which holds CURL_LOCK_DATA_LAST mutexes, so each kind of
        // shared data is locked on its own.
        static_cast<std::mutex*>(user)[data].lock();
      });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* user) {
        static_cast<std::mutex*>(user)[data].unlock();
      });
  return share;
}

}  // namespace

CurlPool::Lease::~Lease() {
  if (slot_ != nullptr) pool_->Release(slot_);
}

CURLM* CurlPool::Lease::multi() const {
  return slot_->multi;
}

CURL* CurlPool::Lease::easy() const {
  return slot_->easy;
}

// share_mu_ is declared before share_, so the mutexes are built before NewShare hands their
// address to libcurl.
CurlPool::CurlPool(std::size_t size) : size_(size), share_(NewShare(share_mu_)) {}

CurlPool::~CurlPool() {
  slots_.clear();  // the easy handles let go of the share first
  if (share_ != nullptr) curl_share_cleanup(share_);
}

base::Result<CurlPool::Lease> CurlPool::Acquire(const base::Context& ctx,
                                                const std::string& origin) {
  std::unique_lock lock(mu_);
  // A context that has ended gets no slot even when one is free.
  if (!ctx.Wait(cv_, lock, [&] { return !idle_.empty() || slots_.size() < size_; }) || ctx.Done()) {
    return base::Fail(*ctx.Err());
  }
  if (!idle_.empty()) {
    // Searches from the back, the most recently returned end. With idle slots last used for A, B,
    // A, a request for A takes the later A, and a request for C takes it as well because it is the
    // newest.
    auto it = std::find_if(idle_.rbegin(), idle_.rend(),
                           [&](const Slot* s) { return s->origin == origin; });
    Slot* slot = it != idle_.rend() ? *it : idle_.back();
    idle_.erase(std::find(idle_.begin(), idle_.end(), slot));
    slot->origin = origin;
    return Lease(this, slot);
  }
  auto slot = std::make_unique<Slot>();
  slot->multi = curl_multi_init();
  slot->easy = curl_easy_init();
  // On failure the unique_ptr frees whatever handles were made and slots_ does not grow, so the
  // failed slot never counts toward size_.
  if (share_ == nullptr || slot->multi == nullptr || slot->easy == nullptr) {
    return base::Failf("cannot make a transfer");
  }
  curl_easy_setopt(slot->easy, CURLOPT_SHARE, share_);
  slot->origin = origin;
  slots_.push_back(std::move(slot));
  return Lease(this, slots_.back().get());
}

void CurlPool::WaitIdle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return idle_.size() == slots_.size(); });
}

void CurlPool::Release(Slot* slot) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(slot);
  }
  // Uses notify_all because Acquire waiters and WaitIdle wait on the same cv_ for different
  // conditions.
  cv_.notify_all();
}

}  // namespace egress
