#include "browser_net/proxy/dns_standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/text.h"

namespace rorer_edazuri::testkit {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeSoa = 6;

void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value >> 8));
  out.push_back(static_cast<char>(value & 0xff));
}

std::uint16_t get16(const std::string& in, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]));
}

}  // namespace

DnsStandIn::DnsStandIn(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("the name server stand-in cannot listen");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

DnsStandIn::~DnsStandIn() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  thread_.join();
  ::close(fd_);
}

std::string DnsStandIn::server() const { return "127.0.0.1:" + std::to_string(port_); }

void DnsStandIn::answer(const std::string& name, std::vector<base::IpAddress> ipv4_addresses) {
  std::lock_guard lock(mutex_);
  answers_[name] = std::move(ipv4_addresses);
}

void DnsStandIn::answer_in_turn(const std::string& name, std::vector<std::optional<std::vector<base::IpAddress>>> turns) {
  std::lock_guard lock(mutex_);
  turns_[name] = std::move(turns);
}

void DnsStandIn::stay_silent_for(const std::string& name) {
  std::lock_guard lock(mutex_);
  silent_.insert(name);
}

void DnsStandIn::stay_silent_under(const std::string& domain) {
  std::lock_guard lock(mutex_);
  silent_domains_.insert(domain);
}

int DnsStandIn::queries_under(const std::string& domain) const {
  std::lock_guard lock(mutex_);
  int count = 0;
  for (const auto& [name, queries] : queries_) {
    if (name.ends_with("." + domain)) count += queries;
  }
  return count;
}

int DnsStandIn::queries_for(const std::string& name) const {
  std::lock_guard lock(mutex_);
  auto found = queries_.find(name);
  return found == queries_.end() ? 0 : found->second;
}

void DnsStandIn::serve() {
  char buffer[1500];
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    long n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) continue;
    std::string reply = reply_to(std::string(buffer, static_cast<std::size_t>(n)));
    if (!reply.empty()) ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

// The reply to one query, or nothing (malformed, or a silent name).
std::string DnsStandIn::reply_to(const std::string& query) {
  if (query.size() < 12) return {};
  std::size_t at = 12;
  std::string name;
  while (at < query.size() && query[at] != 0) {
    std::size_t label = static_cast<unsigned char>(query[at]);
    if (at + 1 + label > query.size()) return {};
    if (!name.empty()) name += '.';
    name += base::ascii_lower(query.substr(at + 1, label));
    at += 1 + label;
  }
  if (at + 5 > query.size()) return {};
  std::uint16_t type = get16(query, at + 1);
  std::size_t question_end = at + 5;
  std::vector<base::IpAddress> addresses;
  bool exists = false;
  std::uint16_t time_to_live = 60;
  {
    std::lock_guard lock(mutex_);
    ++queries_[name];
    if (silent_.contains(name)) return {};
    for (const auto& domain : silent_domains_) {
      if (name.ends_with("." + domain)) return {};
    }
    auto found = answers_.find(name);
    if (found != answers_.end()) {
      exists = true;
      if (type == kTypeA) addresses = found->second;
    }
    auto turns = turns_.find(name);
    if (turns != turns_.end() && !turns->second.empty()) {
      time_to_live = 0;
      exists = true;
      if (type == kTypeA) {
        auto& left = turns->second;
        exists = left.front().has_value();
        if (exists) addresses = *left.front();
        if (left.size() > 1) left.erase(left.begin());
      }
    }
  }
  std::string reply = query.substr(0, 2);  // the query's id
  put16(reply, exists ? 0x8180 : 0x8183);  // an answer, recursion available; no such name
  put16(reply, 1);
  put16(reply, static_cast<std::uint16_t>(addresses.size()));
  put16(reply, exists ? 0 : 1);            // a name that does not exist comes with its zone's SOA
  put16(reply, 0);
  reply += query.substr(12, question_end - 12);
  for (const auto& address : addresses) {
    put16(reply, 0xc00c);  // the name of the question
    put16(reply, kTypeA);
    put16(reply, 1);       // class IN
    put16(reply, 0);
    put16(reply, time_to_live);
    put16(reply, 4);
    auto bytes = address.bytes();
    reply.append(reinterpret_cast<const char*>(bytes.data()), 4);
  }
  if (!exists) {
    // The SOA whose time to live and minimum, both 0, say how long the lack may be kept.
    put16(reply, 0xc00c);
    put16(reply, kTypeSoa);
    put16(reply, 1);
    put16(reply, 0);
    put16(reply, 0);
    put16(reply, 22);
    reply.append(2, '\0');  // the primary server and the mailbox: the root
    reply.append(20, '\0'); // serial, refresh, retry, expire and minimum
  }
  return reply;
}

}  // namespace rorer_edazuri::testkit
