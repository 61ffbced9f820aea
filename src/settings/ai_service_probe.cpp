/*
 * Tries out the parameters a user entered for an outside AI service with at most one request and
 * words the outcome as a message. The service type picks a test, which looks its values up through
 * alias lists, builds its request and hands it to a shared sender that applies the time-out and
 * the CA file. Failures travel on two levels: a request that cannot be built ends the test at
 * once, while a transport error goes back to the test, which puts the service's name before it.
 */
#include "settings/ai_service_probe.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/clock.h"
#include "app/http_client.h"
#include "app/text.h"

namespace tarvo::settings {

namespace {

// The success message in test_doubao_llm spells this model name out again, so a change here needs
// the same change there.
constexpr std::string_view kEmbeddingModel = "doubao-embedding-vision-251215";
const std::vector<std::string_view> kKeyAliases{"KEY", "API_KEY", "X-API-KEY"};

// Only A to Z are folded, so the result does not depend on the locale, and non-ASCII bytes must
// match exactly.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// The first 160 characters of the answer's text, never cut inside one.
std::string body_head(const HttpResponse& response) {
    // Invalid bytes are dealt with before the loop steps through whole characters. pos counts
    // bytes: 200 copies of a three-byte character leave it at 480 after 160 steps.
    const std::string text = to_valid_utf8(response.body);
    std::size_t pos = 0;
    for (int count = 0; count < 160 && pos < text.size(); ++count) (void)decode_utf8(text, pos);
    return text.substr(0, pos);
}

// The tests fill this by position, so a moved field changes what their braces mean;
// read_success_body stays last because test_pexels leaves it out.
struct Request {
    std::string method;
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout;
    // The embeddings and speech tests judge a success by its status alone:
    // its body (an audio stream, say) is never waited for.
    bool read_success_body = true;
};

// Each test builds its own client with the test's total time-out. A failure
// status whose body cannot be read in time still answers, with an empty body.
Result<std::expected<HttpResponse, HttpError>> send(const Request& r, const AiServiceEndpoints& endpoints) {
    HttpRequest request;
    request.method = r.method;
    request.url = r.url;
    request.headers = r.headers;
    request.body = r.body;
    request.total_timeout = r.timeout;
    request.ca_file = endpoints.ca_file;
    std::optional<HttpResponse> head;
    // The head is copied before the decision about the body, so it is still at hand when http_send
    // fails later. Returning false for a success status is how a test declines its body.
    request.accept_head = [&](const HttpResponse& response) {
        head = response;
        return r.read_success_body || !response.success();
    };
    auto response = http_send(request);
    // Only a request that could not be built fails the outer Result, which TRY in the tests passes
    // on unchanged. Other errors stay in the inner expected for the test to word.
    if (!response && response.error().kind == HttpErrorKind::builder) {
        return fail("创建测试请求失败：" + response.error().description());
    }
    // A 500 whose body times out thus reaches the test as HTTP 500; a 200 whose needed body fails
    // stays a transport error.
    if (!response && head && !head->success()) return std::move(*head);
    return response;
}

// The id is the clock reading as 32 hex digits, each half padded to 16. Two calls that read the
// same nanosecond would get the same id.
std::string request_id_now() {
    const unsigned __int128 value = unix_nanos_now();
    char out[33];
    std::snprintf(out, sizeof out, "%016llx%016llx", static_cast<unsigned long long>(value >> 64),
                  static_cast<unsigned long long>(value & 0xFFFFFFFFFFFFFFFFull));
    return out;
}

// The outcome is either an error or a result with ok false; no path returns ok true.
Result<AiServiceApiTestResult> test_pexels(const AiServiceApiTestInput& input, const AiServiceEndpoints& endpoints) {
    const auto key = ai_service_test_param(input.parameters, kKeyAliases);
    if (key.empty()) return fail("请先填写 Pexels 密钥。");
    auto sent = TRY(send({"GET", endpoints.pexels_base + "/v1/search?query=test&per_page=1", {{"Authorization", key}},
                          std::nullopt, endpoints.pexels_timeout},
                         endpoints));
    if (!sent) return fail("Pexels 测试请求失败：" + sent.error().description());
    const auto& response = *sent;
    if (!response.success()) {
        return fail("Pexels 测试失败：HTTP " + std::to_string(response.status) + " " + body_head(response));
    }
    auto document = json::parse(response.body);
    if (!document) return fail("Pexels 返回内容不是有效 JSON：" + document.error());
    // Valid JSON that is no object, such as [], leaves both pointers null and ends in the last
    // failure below, as does an empty photos array.
    const auto* object = document->if_object();
    const auto* photos = object != nullptr ? object->if_contains("photos") : nullptr;
    if (photos != nullptr && photos->is_array() && !photos->as_array().empty()) {
        // The search answers even for a wrong key: never claim the key is good.
        return AiServiceApiTestResult{
            false, "Pexels 接口连通正常，但官方搜索接口当前不会严格校验密钥，无法确认密钥是否正确。"};
    }
    return fail("Pexels 测试未返回素材结果：" + body_head(response));
}

Result<AiServiceApiTestResult> test_doubao_llm(const AiServiceApiTestInput& input,
                                               const AiServiceEndpoints& endpoints) {
    const auto key = ai_service_test_param(input.parameters, kKeyAliases);
    if (key.empty()) {
        return AiServiceApiTestResult{true, "未填写密钥，将使用青禾 Tarvo 内置大模型服务，实际调用时扣积分。"};
    }
    json::Object item;
    item["type"] = "text";
    item["text"] = "测试";
    json::Object body;
    body["model"] = kEmbeddingModel;
    body["input"] = json::Array{item};
    // The closing false is read_success_body: a success status settles the test, and the returned
    // vectors are not looked at.
    auto sent = TRY(send({"POST",
                          endpoints.ark_base + "/api/v3/embeddings/multimodal",
                          {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
                          json::write_compact_ordered(body),
                          endpoints.embeddings_timeout,
                          false},
                         endpoints));
    if (!sent) return fail("豆包大模型测试请求失败：" + sent.error().description());
    if (!sent->success()) {
        return fail("豆包大模型测试失败：HTTP " + std::to_string(sent->status) + " " + body_head(*sent));
    }
    return AiServiceApiTestResult{
        true, "豆包大模型测试成功，doubao-embedding-vision-251215 可用于向量和素材语义匹配。"};
}

Result<AiServiceApiTestResult> test_doubao_speech(const AiServiceApiTestInput& input,
                                                  const AiServiceEndpoints& endpoints) {
    const auto key = ai_service_test_param(input.parameters, kKeyAliases);
    if (key.empty()) return fail("请先填写豆包语音密钥。");
    auto voice = ai_service_test_param(input.parameters, {"VOICE_ID", "VOICE", "SPEAKER"});
    if (voice.empty()) voice = "zh_female_vv_uranus_bigtts";
    const int rate = speech_rate_value(ai_service_test_param(input.parameters, {"SPEECH_RATE"}));
    auto resource = ai_service_test_param(input.parameters, {"TTS_RESOURCE_ID", "RESOURCE_ID"});
    if (resource.empty()) resource = "seed-tts-2.0";

    json::Object audio;
    audio["format"] = "mp3";
    audio["sample_rate"] = 24000;
    audio["speech_rate"] = rate;
    json::Object params;
    params["text"] = "测试";
    params["speaker"] = voice;
    params["audio_params"] = std::move(audio);
    json::Object user;
    user["uid"] = "korrindo-test";
    json::Object body;
    body["user"] = std::move(user);
    body["req_params"] = std::move(params);

    auto sent = TRY(send({"POST",
                          endpoints.speech_base + "/api/v3/tts/unidirectional",
                          {{"Content-Type", "application/json"},
                           {"X-Api-Key", key},
                           {"X-Api-Resource-Id", resource},
                           {"X-Api-Request-Id", request_id_now()}},
                          json::write_compact_ordered(body),
                          endpoints.speech_timeout,
                          false},
                         endpoints));
    if (!sent) return fail("豆包语音测试请求失败：" + sent.error().description());
    if (!sent->success()) {
        return fail("豆包语音测试失败：HTTP " + std::to_string(sent->status) + " " + body_head(*sent));
    }
    return AiServiceApiTestResult{true, "豆包语音测试成功，可以用于 ASR 和 AI 配音。"};
}

}  // namespace

json::Value ai_service_test_result_json(const AiServiceApiTestResult& result) {
    json::Object object;
    object["ok"] = result.ok;
    object["message"] = result.message;
    return object;
}

const AiServiceEndpoints& default_ai_service_endpoints() {
    // TARVO_AI_SERVICE_ORIGIN sends every key test to one loopback service
    // (the browser tests' fake); the real services otherwise.
    static const AiServiceEndpoints endpoints = [] {
        // Runs once, on the first call, so a later change of the variable has no effect. The CA
        // file and the time-outs keep their defaults either way.
        AiServiceEndpoints e;
        const char* origin = std::getenv("TARVO_AI_SERVICE_ORIGIN");
        if (origin != nullptr && *origin != '\0') e.pexels_base = e.ark_base = e.speech_base = origin;
        return e;
    }();
    return endpoints;
}

std::string ai_service_test_param(const std::vector<AiServiceApiTestParam>& parameters,
                                  const std::vector<std::string_view>& aliases) {
    // Aliases form the outer loop, so their order beats that of the parameters: with aliases KEY,
    // API_KEY and parameters api_key=a, key=b the answer is b. A blank value does not end the
    // search for its alias.
    for (auto alias : aliases) {
        for (const auto& parameter : parameters) {
            const auto value = trim_unicode(parameter.value);
            if (!value.empty() && equals_ignoring_ascii_case(trim_unicode(parameter.key), alias)) {
                return std::string(value);
            }
        }
    }
    return {};
}

int speech_rate_value(std::string_view text) {
    const std::string trimmed(trim_unicode(text));
    // Empty text, and text that strtod cannot read to its end such as "1.2x", keep speed 1.0 and
    // so give 0.
    double value = 1.0;
    if (!trimmed.empty()) {
        char* end = nullptr;
        const double parsed = std::strtod(trimmed.c_str(), &end);
        if (end == trimmed.c_str() + trimmed.size()) value = parsed;
    }
    // NaN would fail the range check below and reach the integer cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    // Whole numbers from -50 to 0 are already in the endpoint's scale. -2.5 is not whole, so it
    // counts as a factor, is clamped to 0.5 and gives -50.
    if (value >= -50 && value <= 0 && std::trunc(value) == value) return static_cast<int>(value);
    const double factor = std::clamp(value, 0.5, 2.0);
    // Rounding matters: 1.2 - 1.0 comes out slightly below 0.2 in binary, and a plain cast would
    // give 19 and not 20.
    return static_cast<int>(std::round((factor - 1.0) * 100.0));
}

Result<AiServiceApiTestResult> test_ai_service_api(const AiServiceApiTestInput& input,
                                                   const AiServiceEndpoints& endpoints) {
    // The type is trimmed but compared with its case, so " pexels " is found and "Pexels" ends in
    // the last failure.
    const std::string type(trim_unicode(input.service_type));
    if (type == "pexels") return test_pexels(input, endpoints);
    if (type == "doubao_llm") return test_doubao_llm(input, endpoints);
    if (type == "doubao_speech") return test_doubao_speech(input, endpoints);
    if (type == "custom") return AiServiceApiTestResult{true, "自定义接口已保存参数，暂不做自动测试。"};
    return fail("暂不支持测试这个服务类型：" + type);
}

}  // namespace tarvo::settings
