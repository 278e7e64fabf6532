#pragma once
// Every time limit and size of the browser's local proxy, in one place. Tests shorten the limits
// with base::ScopedTimeLimit; the sizes are part of what the proxy promises and stay fixed.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/time_limit.h"

namespace rorer_edazuri::browser_proxy {

using namespace std::chrono_literals;

// Reads of the browser's request head, counted from the start of a connection.
inline base::TimeLimit kRequestHeadLimit{"browser proxy request head", 30s};
// Reading the request a browser sends inside a CONNECT to port 80 that was answered at once.
inline base::TimeLimit kTunnelRequestLimit{"browser proxy tunnelled request", 30s};
// One direct attempt in all: host check, name resolution, address policy and connecting.
inline base::TimeLimit kDirectAttemptLimit{"browser proxy direct attempt", 30s};
// One attempt through an upstream proxy, from after the host check to the end of the handshake.
inline base::TimeLimit kUpstreamAttemptLimit{"browser proxy upstream attempt", 30s};
// The local lookup of a target name that is only screened before it goes to an upstream proxy.
inline base::TimeLimit kTargetScreeningLimit{"browser proxy target screening", 10s};
// One name lookup, from its query to its answer: a name whose server never answers gives its
// place in the line back after this long, as the system's own resolver gives up on such a name
// by default (two tries of five seconds), not after every retry the resolver library would make.
inline base::TimeLimit kNameLookupLimit{"browser proxy name lookup", 10s};
// One TCP connection to one address.
inline base::TimeLimit kConnectLimit{"browser proxy connect", 10s};
// The lookup of the random probe name that tells a resolver handing out fake addresses.
inline base::TimeLimit kFakeAddressProbeLimit{"browser proxy fake-address probe", 10s};
// How long a probe's verdict is reused, counted in whole seconds from the probe's end.
inline base::TimeLimit kFakeAddressVerdictReuse{"browser proxy fake-address verdict", 60s};
// A listener's pause after a shortage of memory or buffers before it accepts again.
inline base::TimeLimit kAcceptRetryPause{"browser proxy accept pause", 100ms};
// How long a connection refused for want of descriptors is drained after its 503, so that the
// answer is not lost to a reset.
inline base::TimeLimit kRefusalLingerLimit{"browser proxy refusal linger", 2s};

// Reads of a request head go through a buffer this large.
inline constexpr std::size_t kHeadReadSize = 4096;
// More than this many bytes without the end of a head ends the read.
inline constexpr std::size_t kHeadBufferLimit = 16384;
// The relay's buffer, one for each direction, where it copies.
inline constexpr std::size_t kRelayBufferSize = 8192;
// Idle relay buffers a lane keeps for its next connections: 128 KiB a lane at most.
inline constexpr std::size_t kRelayBuffersKept = 16;
// A tunnel's kernel pipe, one for each direction: at least the kernel's usual default size, which
// it keeps. Like the copying buffer it bounds what is in flight; no peer can tell the two sizes
// apart, but a smaller pipe costs a tunnel several times the system calls and switches per byte.
inline constexpr std::size_t kSplicePipeSize = 65536;
// Fewer than this many leading upper-case letters inside a CONNECT to port 80 are waited for.
inline constexpr std::size_t kTunnelMethodLetters = 16;
// Descriptors a connection holds against the proxy's share: the browser's socket and the
// upstream one. Each direction of a tunnel that relays through a kernel pipe holds the pipe's two
// ends more; where the share has no room for them it copies instead.
inline constexpr std::size_t kConnectionDescriptors = 2;
inline constexpr std::size_t kSplicePipeDescriptors = 2;
// Refused connections drained at once; past this many, a refusal is written and closed at once.
inline constexpr std::size_t kRefusalsDrained = 32;
// Default ports of upstream proxies named without one.
inline constexpr std::uint16_t kDefaultHttpProxyPort = 80;
inline constexpr std::uint16_t kDefaultSocksProxyPort = 1080;

}  // namespace rorer_edazuri::browser_proxy
