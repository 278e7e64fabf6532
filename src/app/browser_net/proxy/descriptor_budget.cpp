/*
 * Keeps one atomic count that claims raise by compare-and-exchange and lower when destroyed; each
 * claim co-owns the counter, so it may outlive the budget.
 */
#include "app/browser_net/proxy/descriptor_budget.h"

#include <algorithm>
#include <utility>

namespace rorer_edazuri::browser_proxy {

DescriptorBudget::Claim::Claim(std::shared_ptr<std::atomic<std::size_t>> in_use, std::size_t count)
    : in_use_(std::move(in_use)), count_(count) {}

DescriptorBudget::Claim::Claim(Claim&& other) noexcept
    : in_use_(std::move(other.in_use_)), count_(std::exchange(other.count_, 0)) {}

DescriptorBudget::Claim& DescriptorBudget::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    // The old claim is given back first, or its count would stay held for good.
    if (in_use_) *in_use_ -= count_;
    in_use_ = std::move(other.in_use_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

DescriptorBudget::Claim::~Claim() {
  if (in_use_) *in_use_ -= count_;
}

DescriptorBudget::DescriptorBudget(std::size_t share) : share_(share) {}

std::optional<DescriptorBudget::Claim> DescriptorBudget::claim(std::size_t count) {
  std::size_t held = in_use_->load();
  do {
    // A failed exchange reloads `held`, so room is checked afresh and racing claims cannot pass
    // the share together.
    if (held + count > share_) return std::nullopt;
  } while (!in_use_->compare_exchange_weak(held, held + count));
  return Claim(in_use_, count);
}

std::size_t descriptor_share(std::uint64_t limit) {
  // A limit of 1024 reserves 256 and leaves 768; 64 or less leaves 0.
  std::uint64_t reserve = std::clamp<std::uint64_t>(limit / 4, 64, 4096);
  return limit > reserve ? static_cast<std::size_t>(limit - reserve) : 0;
}

}  // namespace rorer_edazuri::browser_proxy
