#pragma once
// The buffers a lane's connections read through, taken and given back instead of made for each
// connection. A short connection reads its head and both directions of its answer through
// buffers of several KiB; made afresh each time, they are large enough that the allocator hands
// their memory back to the system and faults it in again, connection after connection.

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "app/browser_net/proxy/proxy_limits.h"

namespace rorer_edazuri::browser_proxy {

class RelayBuffers {
 public:
  using Buffer = std::array<char, kRelayBufferSize>;

  // One buffer, given back to its pool when the lease ends. The pool must outlive its leases.
  class Lease {
   public:
    Lease(RelayBuffers& pool, std::unique_ptr<Buffer> buffer) : pool_(&pool), buffer_(std::move(buffer)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (buffer_) pool_->give_back(std::move(buffer_));
    }
    std::span<char> bytes() { return *buffer_; }

   private:
    RelayBuffers* pool_;
    std::unique_ptr<Buffer> buffer_;
  };

  // `kept`: the most idle buffers held for later connections; more are freed as they come back.
  explicit RelayBuffers(std::size_t kept = kRelayBuffersKept) : kept_(kept) {}
  RelayBuffers(const RelayBuffers&) = delete;
  RelayBuffers& operator=(const RelayBuffers&) = delete;

  Lease take() {
    if (idle_.empty()) return Lease(*this, std::make_unique<Buffer>());
    auto buffer = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(buffer));
  }
  std::size_t idle() const { return idle_.size(); }

 private:
  void give_back(std::unique_ptr<Buffer> buffer) {
    if (idle_.size() < kept_) idle_.push_back(std::move(buffer));
  }

  std::size_t kept_;
  std::vector<std::unique_ptr<Buffer>> idle_;
};

}  // namespace rorer_edazuri::browser_proxy
