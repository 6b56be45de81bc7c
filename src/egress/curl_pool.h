// A bounded set of libcurl transfer handles that keep their connections.
//
// Each slot is a multi handle with one easy handle: the multi keeps the
// slot's open connections between requests, so a request that gets the slot
// its host was last fetched with reuses the connection; all slots share one
// DNS cache and one TLS session cache, so a new connection to a known host
// resumes its TLS session. At most `size` slots are lent at once; Acquire
// waits for a free one. Safe for concurrent use; a lent slot belongs to its
// Lease alone.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace egress {

class CurlPool {
 public:
  struct Slot;

  // Returns its slot to the pool when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), slot_(other.slot_) {
      other.slot_ = nullptr;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease();

    CURLM* multi() const;
    CURL* easy() const;

   private:
    friend class CurlPool;
    Lease(CurlPool* pool, Slot* slot) : pool_(pool), slot_(slot) {}
    CurlPool* pool_;
    Slot* slot_;
  };

  explicit CurlPool(std::size_t size);
  CurlPool(const CurlPool&) = delete;
  CurlPool& operator=(const CurlPool&) = delete;
  ~CurlPool();  // all leases must have ended

  // A free slot, preferring the one that last served `origin` (its
  // connection may still be open); waits while all are lent. Fails with the
  // context's error when it has ended.
  base::Result<Lease> Acquire(const base::Context& ctx, const std::string& origin);
  // Waits until no slot is lent.
  void WaitIdle();

 private:
  void Release(Slot* slot);

  const std::size_t size_;
  std::mutex share_mu_[CURL_LOCK_DATA_LAST];  // one per kind of shared data
  CURLSH* const share_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> idle_;  // most recently returned last
};

}  // namespace egress
