#pragma once
// The managed studio install is changed by one job at a time: a new install, a backend update or
// a managed repair (which runs the update and the installer as steps of its own). A job takes the
// one slot before it looks any further and holds it until it has ended; a job that finds the slot
// taken is refused, told which job holds it. Taking and giving back happen under one lock, so two
// requests that cross can never both go ahead.

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace rorer_edazuri::studio {

enum class StudioJob { install, update, repair };

class JobSlot;

// The slot, held for one job. Dropping it gives the slot back, on every path out of the job.
class JobTicket {
 public:
  JobTicket(JobTicket&& other) noexcept;
  JobTicket& operator=(JobTicket&& other) noexcept;
  JobTicket(const JobTicket&) = delete;
  JobTicket& operator=(const JobTicket&) = delete;
  ~JobTicket();

  StudioJob job() const { return job_; }
  // Whether this ticket is what holds `slot` (a job's steps check that they run under their job).
  bool holds(const JobSlot& slot) const { return slot_.get() == &slot; }

 private:
  friend class JobSlot;
  JobTicket(std::shared_ptr<JobSlot> slot, StudioJob job) : slot_(std::move(slot)), job_(job) {}
  void give_back();

  std::shared_ptr<JobSlot> slot_;
  StudioJob job_;
};

class JobSlot : public std::enable_shared_from_this<JobSlot> {
 public:
  static std::shared_ptr<JobSlot> make() { return std::shared_ptr<JobSlot>(new JobSlot()); }
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;

  // The ticket for `job` when the slot is free; else the job that holds it.
  std::variant<JobTicket, StudioJob> take(StudioJob job);
  // The job that holds the slot now, if any.
  std::optional<StudioJob> holder() const;

 private:
  friend class JobTicket;
  JobSlot() = default;
  void give_back();

  mutable std::mutex mutex_;
  std::optional<StudioJob> holder_;
};

}  // namespace rorer_edazuri::studio
