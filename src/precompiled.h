#pragma once
// Headers from outside the project that most of our sources include, precompiled once per library
// in the fuzzing build (cmake/BrixHelpers.cmake): that build compiles every library again,
// unoptimised and instrumented, where reading these headers took about a quarter of clang's time.
// The ordinary build does without, so that a source missing an include of its own still fails there.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>
