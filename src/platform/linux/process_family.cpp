#include "platform/process_family.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <thread>

#include "base/thread.h"
#include "base/unique_fd.h"
#include "platform/job_supervisor.h"
#include "platform/process.h"

namespace rorer_edazuri::platform {

namespace {

using Clock = std::chrono::steady_clock;

// One line of the process table.
struct Entry {
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = '?';
  unsigned long long start = 0;  // clock ticks after boot: with the id, names one process for good
};
using Table = std::map<pid_t, Entry>;

Entry entry_of(const ProcessEntry& line) { return Entry{line.parent, line.group, line.state, line.start_ticks}; }

std::optional<Entry> read_entry(pid_t pid) {
  auto line = process_entry(pid);
  if (!line) return std::nullopt;
  return entry_of(*line);
}

Table read_table() {
  Table table;
  for (const ProcessEntry& line : process_entries()) table.emplace(line.pid, entry_of(line));
  return table;
}

// The family name in a process's environment, as it was when the process started its program.
std::optional<std::string> family_name_of(pid_t pid) { return process_environment_value(pid, kFamilyVariable); }

// Processes that name a family of ours, by that family: the ones handed to us (our children that
// no handle of ours started), or with `anywhere` every process whose environment we may read (an
// orphan may have gone to another reaper when we are not the children's subreaper).
std::multimap<std::string, pid_t> adopted_by_family(const Table& table, bool anywhere = false) {
  std::multimap<std::string, pid_t> adopted;
  pid_t self = ::getpid();
  for (const auto& [pid, entry] : table) {
    if ((!anywhere && entry.ppid != self) || owned_child(pid) || pid == self) continue;
    if (auto name = family_name_of(pid)) adopted.emplace(*name, pid);
  }
  return adopted;
}

struct Member {
  unsigned long long start = 0;
  bool registered = false;  // told to the supervisor by itself
};

struct Family {
  unsigned long long root_start = 0;
  bool own_group = false;
  std::string name;  // the value of the family variable its members carry
  std::map<pid_t, Member> members;  // the head included, as long as it exists
};

// The process table is read while the mutex is held: a table read before a family was tracked
// does not show its head yet, and learning from it would forget a family that just started.
struct Registry {
  std::mutex mutex;
  std::map<pid_t, Family> families;
  // Zombie children of ours of no family seen at the last sweep, by id and start.
  std::map<pid_t, unsigned long long> unclaimed_zombies;
};

// Never destroyed: handles and the sweeper may still use it while the process exits.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

bool same_process(const Table& table, pid_t pid, unsigned long long start) {
  auto it = table.find(pid);
  return it != table.end() && it->second.start == start;
}

// Everything of the family that the table shows now: the head, the known members still there,
// the group while it is certainly still the head's, and all their descendants.
std::map<pid_t, unsigned long long> members_now(pid_t root, const Family& family, const Table& table,
                                                const std::multimap<std::string, pid_t>& adopted) {
  std::vector<pid_t> seeds;
  if (!family.name.empty()) {
    auto [first, last] = adopted.equal_range(family.name);
    for (auto it = first; it != last; ++it) seeds.push_back(it->second);
  }
  bool head_there = same_process(table, root, family.root_start);
  if (head_there) seeds.push_back(root);
  bool group_is_ours = head_there;
  for (const auto& [pid, member] : family.members) {
    if (!same_process(table, pid, member.start)) continue;
    seeds.push_back(pid);
    // A group id is not given again while any member of the group exists.
    if (table.at(pid).pgid == root) group_is_ours = true;
  }
  if (family.own_group && group_is_ours) {
    for (const auto& [pid, entry] : table) {
      if (entry.pgid == root) seeds.push_back(pid);
    }
  }
  std::multimap<pid_t, pid_t> children;
  for (const auto& [pid, entry] : table) children.emplace(entry.ppid, pid);
  std::map<pid_t, unsigned long long> found;
  while (!seeds.empty()) {
    pid_t pid = seeds.back();
    seeds.pop_back();
    if (!found.emplace(pid, table.at(pid).start).second) continue;
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) seeds.push_back(it->second);
  }
  return found;
}

// Brings the family up to date with the table; registers new members with the supervisor and
// takes gone ones off it.
void learn(pid_t root, Family& family, const Table& table, const std::multimap<std::string, pid_t>& adopted,
           JobSupervisor* supervisor) {
  auto now = members_now(root, family, table, adopted);
  for (auto it = family.members.begin(); it != family.members.end();) {
    auto kept = now.find(it->first);
    if (kept == now.end() || kept->second != it->second.start) {
      if (it->second.registered && supervisor != nullptr) (void)supervisor->remove(it->first);
      it = family.members.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [pid, start] : now) {
    Member& member = family.members[pid];
    member.start = start;
    // The head went to the supervisor when it was started.
    if (pid != root && !member.registered && supervisor != nullptr) {
      member.registered = supervisor->add_process(pid, start).ok();
    }
  }
}

bool member_of_any(const Registry& r, pid_t pid, unsigned long long start) {
  for (const auto& [root, family] : r.families) {
    auto it = family.members.find(pid);
    if (it != family.members.end() && it->second.start == start) return true;
  }
  return false;
}

// A signal through a pidfd, and only when the process behind the id is still the one we knew.
void signal_exactly(pid_t pid, unsigned long long start, int signal) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return;
  auto entry = read_entry(pid);
  if (entry && entry->start == start) (void)::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0);
  ::close(fd);
}

bool reap_if_zombie_child(pid_t pid, const Entry& entry) {
  if (entry.state != 'Z' || entry.ppid != ::getpid() || owned_child(pid)) return false;
  int raw = 0;
  return ::waitpid(pid, &raw, WNOHANG) == pid;
}

Family family_for(pid_t root, const Table& table) {
  Family family;
  auto it = table.find(root);
  if (it != table.end()) {
    family.root_start = it->second.start;
    family.own_group = it->second.pgid == root;
  }
  return family;
}

}  // namespace

std::string family_name_prefix() {
  pid_t self = ::getpid();
  auto entry = read_entry(self);
  return std::to_string(self) + "-" + std::to_string(entry ? entry->start : 0) + ".";
}

std::string new_family_name() {
  static std::atomic<unsigned> counter{0};
  return family_name_prefix() + std::to_string(++counter);
}

unsigned long long track_family(pid_t root, bool own_group, const std::string& name) {
  Family family;
  family.own_group = own_group;
  family.name = name;
  if (auto entry = read_entry(root)) family.root_start = entry->start;
  family.members[root] = Member{family.root_start, false};
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  unsigned long long start = family.root_start;
  r.families[root] = std::move(family);
  return start;
}

void forget_family(pid_t root) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.families.erase(root);
}

namespace {

// The living members of the family now, with their start times.
std::map<pid_t, unsigned long long> living_members(pid_t root) {
  Registry& r = registry();
  std::map<pid_t, unsigned long long> now;
  Table table;
  {
    std::lock_guard lock(r.mutex);
    table = read_table();
    auto it = r.families.find(root);
    now = members_now(root, it != r.families.end() ? it->second : family_for(root, table), table,
                      adopted_by_family(table));
  }
  std::erase_if(now, [&table](const auto& member) { return table.at(member.first).state == 'Z'; });
  return now;
}

}  // namespace

std::vector<pid_t> family_members(pid_t root) {
  std::vector<pid_t> living;
  for (const auto& [pid, start] : living_members(root)) living.push_back(pid);
  return living;
}

FamilyEnd end_pipe_holders(pid_t root, const std::vector<PipeId>& pipes) {
  FamilyEnd result;
  std::map<pid_t, unsigned long long> signalled;
  const auto deadline = Clock::now() + kFamilyEndLimit.get();
  for (;;) {
    // A process lets go of its descriptors as it dies, before it is a zombie.
    std::map<pid_t, unsigned long long> holders;
    for (const auto& [pid, start] : living_members(root)) {
      if (holds_pipe(pid, pipes)) holders.emplace(pid, start);
    }
    if (holders.empty()) break;
    for (const auto& [pid, start] : holders) {
      signal_exactly(pid, start, SIGKILL);
      signalled.emplace(pid, start);
    }
    if (Clock::now() >= deadline) {
      result.all_gone = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The ones handed to us are ours to collect; the sweep would do it later.
  for (const auto& [pid, start] : signalled) {
    if (auto entry = read_entry(pid); entry && entry->start == start) reap_if_zombie_child(pid, *entry);
    result.signalled.push_back(pid);
  }
  return result;
}

void remember_family(pid_t root) {
  auto supervisor = installed_job_supervisor();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  Table table = read_table();
  auto it = r.families.find(root);
  if (it != r.families.end()) learn(root, it->second, table, adopted_by_family(table), supervisor.get());
}

namespace {

// A member being ended, held by a pidfd opened while its identity was checked: once the process is
// collected its id may be handed out again, but the pidfd still names the process it was opened
// on, so no signal of ours ever reaches the id's next owner.
struct Pinned {
  unsigned long long start = 0;
  std::uint32_t threads = 0;
  base::UniqueFd pidfd;
  bool ended = false;
};

// What the registry knows of the family when its end begins.
struct Known {
  bool tracked = false;
  Family family;
};

// waitid()'s id type for a pidfd (the C library's enumeration may not name it yet).
constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);

bool is_children_subreaper() {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}

// Ends one family, learning its members from what is already known (the family's members, the
// children lists of the members, and the orphans handed to us that carry the family's name)
// rather than from the whole process table: the cost follows the family's size, not the
// machine's. The table is read only where those cannot be trusted to show everything: when this
// process is not the children's subreaper (an orphan then goes elsewhere) or the process heads no
// family of ours (its orphans carry no name).
class FamilyEnding {
 public:
  FamilyEnding(pid_t root, std::shared_ptr<JobSupervisor> supervisor)
      : root_(root), self_(::getpid()), supervisor_(std::move(supervisor)) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.families.find(root);
    known_.tracked = it != r.families.end();
    if (known_.tracked) {
      known_.family = it->second;
    } else {
      known_.family = family_for(root, read_table());
    }
    thorough_ = !known_.tracked || !is_children_subreaper() || !process_children(self_);
  }

  FamilyEnd run() {
    const auto deadline = Clock::now() + kFamilyEndLimit.get();
    // First every member is stopped, again and again until no new one appears: a stopped process
    // starts nothing, and a parent killed first would hand its children on.
    for (int round = 0; round < 64 && Clock::now() < deadline; ++round) {
      gather(round == 0);
      bool fresh = false;
      for (auto& [pid, member] : pinned_) {
        if (member.ended || !stopped_.insert(pid).second) continue;
        (void)::syscall(SYS_pidfd_send_signal, member.pidfd.get(), SIGSTOP, nullptr, 0);
        fresh = true;
      }
      if (!fresh) break;
    }
    FamilyEnd result;
    for (;;) {
      std::vector<pid_t> living = still_living();
      if (living.empty()) {
        // The members' orphans came to us as they died; one more look finds any not yet known.
        if (gather(false) == 0) break;
        continue;
      }
      for (pid_t pid : living) {
        (void)::syscall(SYS_pidfd_send_signal, pinned_.at(pid).pidfd.get(), SIGKILL, nullptr, 0);
        signalled_.insert(pid);
      }
      if (Clock::now() >= deadline || !wait_for_ends(living, deadline)) {
        result.all_gone = still_living().empty();
        break;
      }
    }
    reap();
    result.signalled.assign(signalled_.begin(), signalled_.end());
    return result;
  }

 private:
  // Pins `pid` when `check` accepts the line read after its pidfd was opened. True when pinned now.
  template <class Check>
  bool pin(pid_t pid, Check&& check, std::vector<pid_t>& fresh) {
    if (pid <= 0 || pid == self_ || pinned_.contains(pid)) return false;
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) return false;
    auto line = process_entry(pid);
    if (!line || !check(*line)) return false;
    pinned_.emplace(pid, Pinned{line->start_ticks, line->threads, std::move(pidfd), line->ended()});
    fresh.push_back(pid);
    return true;
  }

  // Learns the members not yet pinned; answers how many were found.
  std::size_t gather(bool first) {
    std::vector<pid_t> fresh;
    if (first) {
      auto same_start = [](unsigned long long start) {
        return [start](const ProcessEntry& line) { return line.start_ticks == start; };
      };
      pin(root_, same_start(known_.family.root_start), fresh);
      for (const auto& [pid, member] : known_.family.members) pin(pid, same_start(member.start), fresh);
    }
    if (thorough_) {
      Table table = read_table();
      auto adopted = adopted_by_family(table, first);
      for (const auto& [pid, start] : members_now(root_, known_.family, table, adopted)) {
        pin(pid, [start = start](const ProcessEntry& line) { return line.start_ticks == start; }, fresh);
      }
    } else if (auto ours = process_children(self_)) {
      // Orphans of the family were handed to us: they are our children, and carry its name or
      // (one that cleared its environment) stay in its group, while the head still holds the
      // group's id.
      const bool group_is_ours = known_.family.own_group && pinned_.contains(root_);
      for (pid_t pid : *ours) {
        if (owned_child(pid) || pinned_.contains(pid)) continue;
        pin(pid,
            [&](const ProcessEntry& line) {
              if (line.parent != self_) return false;
              if (group_is_ours && line.group == root_) return true;
              return !known_.family.name.empty() && family_name_of(pid) == known_.family.name;
            },
            fresh);
      }
    }
    // Every member's children, and theirs: a member that ended has handed its own on.
    std::vector<pid_t> queue;
    for (const auto& [pid, member] : pinned_) {
      if (!member.ended) queue.push_back(pid);
    }
    while (!queue.empty()) {
      pid_t parent = queue.back();
      queue.pop_back();
      Pinned& member = pinned_.at(parent);
      auto children = process_children(parent, member.threads);
      if (!children) continue;
      std::vector<pid_t> found;
      for (pid_t child : *children) {
        pin(child, [parent](const ProcessEntry& line) { return line.parent == parent; }, found);
      }
      // The list was read by id: it is the member's only if the id still names the member now.
      auto now = process_entry(parent);
      if (!now || now->start_ticks != member.start) {
        for (pid_t child : found) pinned_.erase(child);
        continue;
      }
      for (pid_t child : found) {
        fresh.push_back(child);
        if (!pinned_.at(child).ended) queue.push_back(child);
      }
      // A member that started threads since it was pinned may list children under any of them.
      if (member.threads == 1 && now->threads != 1) queue.push_back(parent);
      member.threads = now->threads;
    }
    remember(fresh);
    return fresh.size();
  }

  // New members of a tracked family join it and the supervisor before they are signalled, so that
  // a member stopped now still ends with us if we die before it does.
  void remember(const std::vector<pid_t>& fresh) {
    if (!known_.tracked || fresh.empty()) return;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.families.find(root_);
    if (it == r.families.end()) return;
    for (pid_t pid : fresh) {
      const Pinned& pinned = pinned_.at(pid);
      auto [slot, added] = it->second.members.try_emplace(pid, Member{pinned.start, false});
      if (!added && slot->second.start != pinned.start) slot->second = Member{pinned.start, false};
      if (pid != root_ && !slot->second.registered && supervisor_) {
        slot->second.registered = supervisor_->add_process(pid, pinned.start).ok();
      }
    }
  }

  // The pinned members that have not ended, after a look at each one's pidfd.
  std::vector<pid_t> still_living() {
    std::vector<pollfd> looks;
    std::vector<pid_t> order;
    for (auto& [pid, member] : pinned_) {
      if (member.ended) continue;
      looks.push_back(pollfd{member.pidfd.get(), POLLIN, 0});
      order.push_back(pid);
    }
    if (!looks.empty() && ::poll(looks.data(), looks.size(), 0) < 0) return order;
    std::vector<pid_t> living;
    for (std::size_t i = 0; i < looks.size(); ++i) {
      if (looks[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        pinned_.at(order[i]).ended = true;
      } else {
        living.push_back(order[i]);
      }
    }
    return living;
  }

  // Waits until every one of `members` has ended; false when the deadline came first.
  bool wait_for_ends(const std::vector<pid_t>& members, Clock::time_point deadline) {
    for (;;) {
      if (still_living().empty()) return true;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      std::vector<pollfd> looks;
      for (pid_t pid : members) {
        const Pinned& member = pinned_.at(pid);
        if (!member.ended) looks.push_back(pollfd{member.pidfd.get(), POLLIN, 0});
      }
      if (::poll(looks.data(), looks.size(), static_cast<int>(left.count())) < 0 && errno != EINTR) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  // The members handed to us are ours to collect, each through its pidfd, so only that very
  // process is; a head a Child handle owns is left to its handle.
  void reap() {
    for (auto& [pid, member] : pinned_) {
      if (owned_child(pid)) continue;
      siginfo_t info{};
      (void)::waitid(kByPidfd, static_cast<id_t>(member.pidfd.get()), &info, WEXITED | WNOHANG);
    }
  }

  pid_t root_;
  pid_t self_;
  std::shared_ptr<JobSupervisor> supervisor_;
  Known known_;
  bool thorough_ = false;
  std::map<pid_t, Pinned> pinned_;
  std::set<pid_t> stopped_;
  std::set<pid_t> signalled_;
};

}  // namespace

FamilyEnd end_family(pid_t root) { return FamilyEnding(root, installed_job_supervisor()).run(); }

SweepReport sweep_families() {
  SweepReport report;
  auto supervisor = installed_job_supervisor();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  Table table = read_table();
  auto adopted = adopted_by_family(table);
  for (auto& [root, family] : r.families) learn(root, family, table, adopted, supervisor.get());

  std::map<pid_t, unsigned long long> unclaimed;
  pid_t self = ::getpid();
  for (const auto& [pid, entry] : table) {
    if (entry.state != 'Z' || entry.ppid != self || owned_child(pid)) continue;
    bool ours = member_of_any(r, pid, entry.start);
    auto seen = r.unclaimed_zombies.find(pid);
    bool left_over = seen != r.unclaimed_zombies.end() && seen->second == entry.start;
    if (!ours && !left_over) {
      unclaimed.emplace(pid, entry.start);
      continue;
    }
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) ++report.reaped;
  }
  r.unclaimed_zombies = std::move(unclaimed);

  // A family is over once nothing of it is left; its head leaves the supervisor only then.
  for (auto it = r.families.begin(); it != r.families.end();) {
    bool anything_left = false;
    for (const auto& [pid, member] : it->second.members) {
      auto entry = table.find(pid);
      // A zombie that was reaped above is gone; one a handle will reap still counts.
      if (entry != table.end() && entry->second.start == member.start && (entry->second.state != 'Z' || owned_child(pid))) {
        anything_left = true;
      }
    }
    if (anything_left) {
      ++it;
      continue;
    }
    if (supervisor) (void)supervisor->remove(it->first);
    it = r.families.erase(it);
  }
  report.families = static_cast<int>(r.families.size());
  return report;
}

void start_family_sweeper() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto thread = base::NamedThread::spawn("child-sweeper", [] {
      for (;;) {
        std::this_thread::sleep_for(kFamilySweepTick.get());
        (void)sweep_families();
      }
    });
    if (thread) thread->detach();
  });
}

}  // namespace rorer_edazuri::platform
