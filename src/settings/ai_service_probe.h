#pragma once
// One small real request with the parameters the user entered for an outside
// AI service, answered as one sentence for the user. Stores nothing.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/json.h"
#include "app/result.h"

namespace tarvo::settings {

struct AiServiceApiTestParam {
    std::string key;
    std::string value;
};

struct AiServiceApiTestInput {
    std::string service_type;
    std::vector<AiServiceApiTestParam> parameters;
};

struct AiServiceApiTestResult {
    bool ok = false;
    std::string message;
};
json::Value ai_service_test_result_json(const AiServiceApiTestResult& result);

// Scheme and host of each outside service; tests point them at loopback.
struct AiServiceEndpoints {
    std::string pexels_base = "https://api.pexels.com";
    std::string ark_base = "https://ark.cn-beijing.volces.com";
    std::string speech_base = "https://openspeech.bytedance.com";
    std::optional<std::filesystem::path> ca_file;
    // Each test's one time-out for its whole request (tests shorten them).
    std::chrono::milliseconds pexels_timeout{15'000};
    std::chrono::milliseconds embeddings_timeout{20'000};
    std::chrono::milliseconds speech_timeout{15'000};
};
const AiServiceEndpoints& default_ai_service_endpoints();

// The first parameter whose trimmed key equals an alias (ASCII case ignored)
// and whose trimmed value is not empty; aliases tried in order.
std::string ai_service_test_param(const std::vector<AiServiceApiTestParam>& parameters,
                                  const std::vector<std::string_view>& aliases);

// The speech rate as the synthesis endpoint takes it: -50..0 as given, any
// other value a speed factor mapped to -50..100.
int speech_rate_value(std::string_view text);

Result<AiServiceApiTestResult> test_ai_service_api(const AiServiceApiTestInput& input,
                                                   const AiServiceEndpoints& endpoints = default_ai_service_endpoints());

}  // namespace tarvo::settings
