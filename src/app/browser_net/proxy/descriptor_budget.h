#pragma once
// The proxy's share of the process's descriptor table. The table is the whole shell's: its
// windows, WebKit's pipes, its files and logs all come out of it, and a proxy that took it all
// would leave the shell unable to save a file or start a tab. So the proxy counts what it holds
// (each connection's two sockets, a tunnel's two splice pipes) against a share that leaves the
// rest of the limit to the shell, and a connection that would go past it is refused at once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace rorer_edazuri::browser_proxy {

class DescriptorBudget {
 public:
  // Descriptors counted as held until the claim is dropped.
  class Claim {
   public:
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class DescriptorBudget;
    Claim(std::shared_ptr<std::atomic<std::size_t>> in_use, std::size_t count);
    std::shared_ptr<std::atomic<std::size_t>> in_use_;
    std::size_t count_ = 0;
  };

  explicit DescriptorBudget(std::size_t share);

  // A claim on `count` more descriptors; nothing when the share has no room for them.
  std::optional<Claim> claim(std::size_t count);
  std::size_t in_use() const { return in_use_->load(); }
  std::size_t share() const { return share_; }

 private:
  std::size_t share_;
  std::shared_ptr<std::atomic<std::size_t>> in_use_ = std::make_shared<std::atomic<std::size_t>>(0);
};

// The proxy's share of a limit of `limit` open descriptors: all but a reserve for the rest of the
// shell, a quarter of the limit, at least 64 and at most 4096.
std::size_t descriptor_share(std::uint64_t limit);

}  // namespace rorer_edazuri::browser_proxy
