#pragma once
// Downloading and starting an update installer from the maker's update
// folder. Downloaded code is never started unverified: a digest is required.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/result.h"

namespace tarvo {

struct UpdateSource {
    // "https://" + the download host + "/app/": the only addresses accepted.
    std::string prefix;
    // Trusted instead of the system's root authorities (tests).
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds head_timeout{30'000};
    std::chrono::milliseconds body_timeout{30'000};
};

// Checks the address and the name, fetches the installer, verifies its
// SHA-256, saves it as updates/<name> (complete or not at all: an earlier file
// of that name survives every failure) and starts it without waiting.
// Answers the saved file's path.
Result<std::string> download_and_open_update(std::string_view url, std::string_view file_name,
                                             const std::optional<std::string>& sha256, const UpdateSource& source);

}  // namespace tarvo
