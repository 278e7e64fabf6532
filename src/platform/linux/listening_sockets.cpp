#include "platform/listening_sockets.h"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace rorer_edazuri::platform {

namespace {

// The state column is hexadecimal; 0A is 10, the kernel's TCP_LISTEN.
constexpr std::string_view kListenState = "0A";

bool parse_hex_u32(std::string_view text, std::uint32_t& out) {
  // Eight hex digits are the most that fit in 32 bits. The end check below refuses text with
  // trailing characters, which from_chars alone would accept.
  if (text.empty() || text.size() > 8) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The kernel prints each 32-bit word of the address as it lies in memory, so copying the parsed
// word back into memory gives the address bytes in network order.
template <std::size_t N>
bool parse_address(std::string_view hex, std::array<std::uint8_t, N>& bytes) {
  // Two digits per byte, so the substr calls below stay in range. On a little-endian machine
  // "0100007F" parses to 0x0100007F and lies in memory as 7F 00 00 01, which is 127.0.0.1.
  if (hex.size() != N * 2) return false;
  for (std::size_t word = 0; word < N / 4; ++word) {
    std::uint32_t value = 0;
    if (!parse_hex_u32(hex.substr(word * 8, 8), value)) return false;
    std::memcpy(bytes.data() + word * 4, &value, 4);
  }
  return true;
}

bool reaches_ipv4_loopback(std::string_view hex) {
  std::array<std::uint8_t, 4> a{};
  if (!parse_address(hex, a)) return false;
  bool any = a == std::array<std::uint8_t, 4>{0, 0, 0, 0};
  bool loopback = a == std::array<std::uint8_t, 4>{127, 0, 0, 1};
  return any || loopback;
}

bool reaches_ipv4_loopback_v6(std::string_view hex) {
  std::array<std::uint8_t, 16> a{};
  if (!parse_address(hex, a)) return false;
  std::array<std::uint8_t, 16> any{};
  std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  return a == any || a == mapped;
}

// The views point into the line's own storage, so they are valid only as long as the text behind
// it. Runs of blanks give no empty words, which keeps the column numbers stable.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A file that cannot be opened gives an empty string, which the parser turns into no listeners.
std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::vector<TcpListener> parse_tcp_table(std::string_view text, bool ipv6, std::uint16_t port) {
  std::vector<TcpListener> out;
  std::size_t pos = 0;
  bool header = true;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // For a last line without a newline this lands one past the size, which ends the loop.
    pos = end + 1;
    if (header) {  // the first line names the columns
      header = false;
      continue;
    }
    auto w = words(line);
    // sl local rem st queues timer retransmits uid timeout inode ...
    if (w.size() < 10 || w[3] != kListenState) continue;
    std::string_view local = w[1];
    std::size_t colon = local.find(':');
    if (colon == std::string_view::npos) continue;
    std::uint32_t local_port = 0;
    // The port is hexadecimal in host order: "1F90" is 8080. Comparing in 32 bits keeps a larger
    // number from being cut down to a matching port.
    if (!parse_hex_u32(local.substr(colon + 1), local_port) || local_port != port) continue;
    std::string_view address = local.substr(0, colon);
    if (!(ipv6 ? reaches_ipv4_loopback_v6(address) : reaches_ipv4_loopback(address))) continue;
    std::uint64_t uid = 0;
    std::uint64_t inode = 0;
    auto [uid_end, uid_ec] = std::from_chars(w[7].data(), w[7].data() + w[7].size(), uid);
    auto [inode_end, inode_ec] = std::from_chars(w[9].data(), w[9].data() + w[9].size(), inode);
    // An inode of 0 identifies no socket that a descriptor could point to, so such a row could not
    // be matched to a process.
    if (uid_ec != std::errc() || inode_ec != std::errc() || inode == 0) continue;
    out.push_back(TcpListener{inode, static_cast<uid_t>(uid)});
  }
  return out;
}

std::vector<TcpListener> loopback_listeners(std::uint16_t port) {
  // /proc/self/net shows the network namespace of this process, which is the one our connects use.
  std::vector<TcpListener> out = parse_tcp_table(slurp("/proc/self/net/tcp"), false, port);
  for (const TcpListener& l : parse_tcp_table(slurp("/proc/self/net/tcp6"), true, port)) out.push_back(l);
  return out;
}

// False also covers a folder that cannot be opened, for instance because the process has ended or
// belongs to another user, so it does not prove that the socket is held elsewhere.
bool process_holds_socket(pid_t pid, std::uint64_t inode) {
  std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  std::string wanted = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  char target[64];
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::string link = folder + "/" + entry->d_name;
    // readlink adds no terminating zero, hence the view with an explicit length. A longer target
    // is cut at 64 bytes and cannot equal the wanted text, which is at most 29 characters.
    ssize_t n = ::readlink(link.c_str(), target, sizeof(target));
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == wanted) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace rorer_edazuri::platform
