#include "platform/process_family.h"

#include <fcntl.h>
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

FamilyEnd end_family(pid_t root) {
  FamilyEnd result;
  std::set<pid_t> stopped;
  std::set<pid_t> signalled;
  auto supervisor = installed_job_supervisor();
  auto deadline = Clock::now() + kFamilyEndLimit.get();
  Registry& r = registry();
  std::optional<Family> untracked;  // a process that heads no family of ours: known for this call only
  // The family as the table shows it now; zombies among them that were handed to us are reaped.
  auto look = [&](bool everywhere) {
    std::lock_guard lock(r.mutex);
    Table table = read_table();
    auto adopted = adopted_by_family(table, everywhere);
    std::map<pid_t, Member> living;
    auto it = r.families.find(root);
    Family* family = nullptr;
    if (it != r.families.end()) {
      family = &it->second;
    } else {
      if (!untracked) untracked = family_for(root, table);
      family = &*untracked;
    }
    learn(root, *family, table, adopted, it != r.families.end() ? supervisor.get() : nullptr);
    for (const auto& [pid, member] : family->members) {
      const Entry& entry = table.at(pid);
      if (entry.state == 'Z' || entry.state == 'X') {
        reap_if_zombie_child(pid, entry);
      } else {
        living.emplace(pid, member);
      }
    }
    return living;
  };
  // First every member is stopped, again and again until no new one appears: a stopped process
  // starts nothing, and a parent killed first would hand its children to another reaper.
  for (int round = 0; round < 64 && Clock::now() < deadline; ++round) {
    bool fresh = false;
    for (const auto& [pid, member] : look(round == 0)) {
      if (!stopped.insert(pid).second) continue;
      signal_exactly(pid, member.start, SIGSTOP);
      fresh = true;
    }
    if (!fresh) break;
  }
  for (;;) {
    auto living = look(false);
    if (living.empty()) break;
    for (const auto& [pid, member] : living) {
      signal_exactly(pid, member.start, SIGKILL);
      signalled.insert(pid);
    }
    if (Clock::now() >= deadline) {
      result.all_gone = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.signalled.assign(signalled.begin(), signalled.end());
  return result;
}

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
