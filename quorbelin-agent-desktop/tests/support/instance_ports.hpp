// Ports for the instances of the end-to-end tests. The program gives instances the first free
// ports of 63181..63999, where a person's own agent keeps its instances too; the test variant
// takes another range from QUORBELIN_TEST_INSTANCE_PORTS instead. Each test claims a block of
// its own for that: outside the system's range of ports for outgoing connections (which any
// process may be handed at any time) and outside the agent's range, free when claimed, and
// locked against the other test programs running at the same time. The harness's own ports (the
// driver's and the program's inspector, see DrivenProgram) come from such blocks too, so that
// no port of an end-to-end start is one the system may hand to another process meanwhile.
//
// When a port a test needs is taken all the same, the test fails at once and names the process
// that holds it (port_holder, which reads /proc: this part is Linux-only test code).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../../quorbelin-agent-core/tests/support/loopback.hpp"
#include "instances/registry.hpp"

namespace qb::desktop::testing {

// A block of consecutive ports claimed for this test program.
struct InstancePorts {
  std::uint16_t first = 0;
  std::uint16_t last = 0;

  std::uint16_t port(std::size_t i) const { return static_cast<std::uint16_t>(first + i); }
  std::size_t size() const { return first == 0 ? 0 : static_cast<std::size_t>(last - first + 1); }
  // The value of QUORBELIN_TEST_INSTANCE_PORTS.
  std::string range() const { return std::to_string(first) + "-" + std::to_string(last); }
};

inline constexpr const char* kInstancePortsVariable = "QUORBELIN_TEST_INSTANCE_PORTS";

// The system's range for outgoing connections (Linux; its usual range where it cannot be read).
inline std::pair<unsigned, unsigned> outgoing_port_range() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0, high = 0;
  if (f >> low >> high && low > 0 && low <= high) return {low, high};
  return {32768, 60999};
}

// Which process listens on (or holds) the TCP port on this machine: "pid <n>: <command line>",
// or, when the holder cannot be seen (another user's process), the socket's inode; "" when no
// socket holds the port.
inline std::string port_holder(std::uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream in(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (!(in >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      // A socket in TIME_WAIT belongs to no process any more (inode 0).
      if (inode != "0") inodes.push_back(inode);
    }
  }
  if (inodes.empty()) return {};
  std::vector<std::string> holders;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      std::string pid = e->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string fd_dir = "/proc/" + pid + "/fd";
      DIR* fds = ::opendir(fd_dir.c_str());
      if (!fds) continue;
      bool holds = false;
      while (dirent* fd = ::readdir(fds)) {
        char target[128];
        ssize_t n = ::readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        for (const auto& inode : inodes)
          if (std::string(target) == "socket:[" + inode + "]") holds = true;
      }
      ::closedir(fds);
      if (!holds) continue;
      std::ifstream cmd("/proc/" + pid + "/cmdline", std::ios::binary);
      std::string argv((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      for (char& c : argv)
        if (c == '\0') c = ' ';
      while (!argv.empty() && argv.back() == ' ') argv.pop_back();
      holders.push_back("pid " + pid + ": " + argv);
    }
    ::closedir(proc);
  }
  if (holders.empty()) return "a process this user cannot see (socket inode " + inodes.front() + ")";
  std::string out;
  for (const auto& h : holders) out += (out.empty() ? "" : "; ") + h;
  return out;
}

// What a test says when a port it needs is taken: the port and its holder; "" when it is free.
inline std::string port_taken(std::uint16_t port) {
  if (test_support::port_is_free(port)) return {};
  std::string holder = port_holder(port);
  return "port " + std::to_string(port) + " is taken by " + (holder.empty() ? "an unknown process" : holder);
}

// Claims `count` consecutive free ports for the rest of this test program, in a block of its
// own; nothing, with the reason in `why`, when none is left. Never waits.
inline std::optional<InstancePorts> claim_test_ports(std::size_t count, std::string* why = nullptr) {
  // Blocks lie between 20000 and the agent's range, outside the outgoing range.
  constexpr unsigned kLow = 20000, kHigh = kFirstInstancePort - 1;
  auto [out_low, out_high] = outgoing_port_range();
  std::vector<unsigned> bases;
  for (unsigned base = kLow; base + count - 1 <= kHigh; base += static_cast<unsigned>(count)) {
    unsigned end = base + static_cast<unsigned>(count) - 1;
    if (end < out_low || base > out_high) bases.push_back(base);
  }
  if (bases.empty()) {
    if (why) *why = "no room for test ports outside the outgoing range " + std::to_string(out_low) + "-" +
                    std::to_string(out_high);
    return std::nullopt;
  }
  // Programs started together begin their search at different blocks.
  std::mt19937 rng(static_cast<unsigned>(::getpid()) * 7919u + static_cast<unsigned>(::time(nullptr)));
  std::size_t start = rng() % bases.size();
  std::string last_taken;
  for (std::size_t k = 0; k < bases.size(); ++k) {
    unsigned base = bases[(start + k) % bases.size()];
    bool all = true;
    for (unsigned p = base; p < base + count && all; ++p) {
      // A claimed port stays claimed even when the rest of the block fails: another try of this
      // program simply moves on, and the claims end with the program.
      std::string taken = port_taken(static_cast<std::uint16_t>(p));
      if (!taken.empty()) last_taken = taken;
      all = taken.empty() && test_support::claim_port(static_cast<std::uint16_t>(p));
    }
    if (all) return InstancePorts{static_cast<std::uint16_t>(base), static_cast<std::uint16_t>(base + count - 1)};
  }
  if (why) *why = "no block of " + std::to_string(count) + " free test ports; last seen: " + last_taken;
  return std::nullopt;
}

}  // namespace qb::desktop::testing
