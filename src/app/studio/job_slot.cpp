/*
 * A ticket shares ownership of its slot, so the slot outlives the ticket; take() records the
 * holder, and the ticket's give_back() clears it under the same mutex.
 */
#include "app/studio/job_slot.h"

namespace rorer_edazuri::studio {

JobTicket::JobTicket(JobTicket&& other) noexcept : slot_(std::move(other.slot_)), job_(other.job_) {}

JobTicket& JobTicket::operator=(JobTicket&& other) noexcept {
  if (this != &other) {
    // The slot held so far is freed first, or its job would stay the holder with no ticket left to
    // clear it.
    give_back();
    slot_ = std::move(other.slot_);
    job_ = other.job_;
  }
  return *this;
}

JobTicket::~JobTicket() { give_back(); }

void JobTicket::give_back() {
  if (!slot_) return;
  slot_->give_back();
  slot_.reset();
}

std::variant<JobTicket, StudioJob> JobSlot::take(StudioJob job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (holder_) return *holder_;
  holder_ = job;
  return JobTicket(shared_from_this(), job);
}

std::optional<StudioJob> JobSlot::holder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return holder_;
}

void JobSlot::give_back() {
  std::lock_guard<std::mutex> lock(mutex_);
  holder_.reset();
}

}  // namespace rorer_edazuri::studio
