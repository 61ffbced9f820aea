/*
 * Drives the probe against a local HTTPS server and checks both the sentence the user gets and the
 * request that was sent. The two pure parameter functions are tested on their own; the other tests
 * share a fixture that points all three services at its server under separate path prefixes. A
 * test that expects an answer sets its route first, runs a probe, then looks at the result and at
 * the recorded requests. Setting a route again for the same path changes the answer for the next
 * run.
 */
#include "settings/ai_service_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/https_test_server.h"

namespace tarvo::settings {
namespace {

using testing::HttpsTestServer;
using testing::TestResponse;

// GoogleTest builds a new fixture for each test, so the request list starts empty and at(0) is the
// test's own first request.
class AiServiceTest : public ::testing::Test {
protected:
    // Time-outs keep their real values here; a test that needs shorter ones changes the returned
    // copy.
    AiServiceEndpoints endpoints() const {
        AiServiceEndpoints e;
        e.pexels_base = server_.url("/pexels");
        e.ark_base = server_.url("/ark");
        e.speech_base = server_.url("/speech");
        e.ca_file = HttpsTestServer::ca_file();
        return e;
    }
    Result<AiServiceApiTestResult> run(std::string type, std::vector<AiServiceApiTestParam> parameters) {
        return test_ai_service_api({std::move(type), std::move(parameters)}, endpoints());
    }
    HttpsTestServer server_;
};

TEST(AiServiceTestParam, AliasesInOrderAndBlankValuesSkipped) {
    // The first KEY is blank and is passed over, so the search goes on to the later "key" before
    // it turns to API_KEY. Hence "third" and not "second".
    const std::vector<AiServiceApiTestParam> params{{"KEY", "  "}, {" Api_Key ", " second "}, {"key", "third"}};
    EXPECT_EQ(ai_service_test_param(params, {"KEY", "API_KEY"}), "third");  // KEY wins over API_KEY
    EXPECT_EQ(ai_service_test_param({{"KEY", ""}, {"api_key", "v"}}, {"KEY", "API_KEY"}), "v");
    EXPECT_EQ(ai_service_test_param(params, {"VOICE"}), "");
}

TEST(AiServiceTestParam, SpeechRate) {
    // Three regions are covered: whole numbers from -50 to 0 pass as they are, empty or unreadable
    // text gives 0, and the rest is a factor held between 0.5 and 2. Thus "0.5" and "-51" both
    // give -50, and "50" gives 100.
    const std::vector<std::pair<std::string, int>> cases{
        {"", 0},     {"1.0", 0},  {"-20", -20}, {"-50", -50}, {"1.2", 20}, {"0.5", -50},
        {"1.5", 50}, {"2", 100},  {"50", 100},  {"20", 100},  {"abc", 0},  {"-51", -50},
        {"-2.5", -50}, {" 0 ", 0}, {"0.1", -50},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(speech_rate_value(text), expected) << text;
}

TEST_F(AiServiceTest, CustomAndUnknownTypesMakeNoRequest) {
    auto custom = run(" custom ", {{"api_key", "x"}});
    ASSERT_TRUE(custom);
    EXPECT_TRUE(custom->ok);
    EXPECT_EQ(custom->message, "自定义接口已保存参数，暂不做自动测试。");
    // Trimming alone does not make this type known: its capital P still differs from "pexels".
    auto unknown = run(" Pexels ", {});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "暂不支持测试这个服务类型：Pexels");
    auto llm = run("doubao_llm", {{"api_key", "  "}});
    ASSERT_TRUE(llm);
    EXPECT_TRUE(llm->ok);
    EXPECT_EQ(llm->message, "未填写密钥，将使用青禾 Tarvo 内置大模型服务，实际调用时扣积分。");
    EXPECT_EQ(run("pexels", {}).error(), "请先填写 Pexels 密钥。");
    EXPECT_EQ(run("doubao_speech", {}).error(), "请先填写豆包语音密钥。");
    // Checked last, so it covers all five runs above.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AiServiceTest, PexelsNeverClaimsAGoodKey) {
    server_.route("/pexels/v1/search", TestResponse{.body = R"({"photos":[{"id":1}]})"});
    auto result = run(" pexels ", {{"api_key", " pk "}});
    ASSERT_TRUE(result) << result.error();
    // The Result holds a value while ok is false: the service answered, but the key remains
    // unproven.
    EXPECT_FALSE(result->ok);
    EXPECT_EQ(result->message, "Pexels 接口连通正常，但官方搜索接口当前不会严格校验密钥，无法确认密钥是否正确。");
    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/pexels/v1/search?query=test&per_page=1");
    EXPECT_EQ(requests[0].header("Authorization"), "pk");

    // An empty photos list is an error that quotes the body, and the non-ASCII note shows that the
    // quote keeps such text whole.
    server_.route("/pexels/v1/search", TestResponse{.body = R"({"photos":[],"note":"空"})"});
    EXPECT_EQ(run("pexels", {{"key", "pk"}}).error(), R"(Pexels 测试未返回素材结果：{"photos":[],"note":"空"})");
    server_.route("/pexels/v1/search", TestResponse{.body = "<html>"});
    EXPECT_TRUE(run("pexels", {{"key", "pk"}}).error().starts_with("Pexels 返回内容不是有效 JSON："));
}

TEST_F(AiServiceTest, ErrorBodiesAreCutAt160Characters) {
    // Each character takes three bytes in UTF-8, so a cut at 160 bytes would keep 53 characters
    // and a broken one.
    std::string body;
    for (int i = 0; i < 200; ++i) body += "错";
    server_.route("/pexels/v1/search", TestResponse{.status = 401, .body = body});
    std::string head;
    for (int i = 0; i < 160; ++i) head += "错";
    EXPECT_EQ(run("pexels", {{"key", "pk"}}).error(), "Pexels 测试失败：HTTP 401 " + head);

    // ASCII text is cut at the same count, here through the embeddings test, which reads error
    // bodies although it declines success bodies.
    server_.route("/ark/api/v3/embeddings/multimodal", TestResponse{.status = 500, .body = std::string(300, 'a')});
    EXPECT_EQ(run("doubao_llm", {{"KEY", "ak"}}).error(), "豆包大模型测试失败：HTTP 500 " + std::string(160, 'a'));
}

TEST_F(AiServiceTest, EmbeddingsRequest) {
    server_.route("/ark/api/v3/embeddings/multimodal", TestResponse{.body = "{}"});
    auto result = run("doubao_llm", {{"X-API-KEY", "ak"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->ok);
    EXPECT_EQ(result->message, "豆包大模型测试成功，doubao-embedding-vision-251215 可用于向量和素材语义匹配。");
    const auto request = server_.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("Authorization"), "Bearer ak");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(request.body).value(),
              json::parse(R"({"model":"doubao-embedding-vision-251215","input":[{"type":"text","text":"测试"}]})").value());
}

TEST_F(AiServiceTest, SpeechRequest) {
    server_.route("/speech/api/v3/tts/unidirectional", TestResponse{.body = "audio"});
    // Speed 1.2 must arrive as speech_rate 20; speaker and resource_id are found through later
    // aliases and in lower case.
    auto result = run("doubao_speech", {{"api_key", "sk"}, {"speaker", "v1"}, {"speech_rate", "1.2"}, {"resource_id", "r"}});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->message, "豆包语音测试成功，可以用于 ASR 和 AI 配音。");
    const auto request = server_.requests().at(0);
    EXPECT_EQ(request.path, "/speech/api/v3/tts/unidirectional");
    EXPECT_EQ(request.header("X-Api-Key"), "sk");
    EXPECT_EQ(request.header("X-Api-Resource-Id"), "r");
    // A missing header becomes empty text and fails the length check.
    const auto id = request.header("X-Api-Request-Id").value_or("");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(json::parse(request.body).value(), json::parse(R"({"user":{"uid":"korrindo-test"},"req_params":{
        "text":"测试","speaker":"v1","audio_params":{"format":"mp3","sample_rate":24000,"speech_rate":20}}})")
                                                     .value());

    // Defaults when only the key is given.
    ASSERT_TRUE(run("doubao_speech", {{"key", "sk"}}));
    const auto second = server_.requests().at(1);
    EXPECT_EQ(second.header("X-Api-Resource-Id"), "seed-tts-2.0");
    EXPECT_EQ(json::parse(second.body)->at("req_params").at("speaker"), "zh_female_vv_uranus_bigtts");

    server_.route("/speech/api/v3/tts/unidirectional", TestResponse{.status = 403, .body = "denied"});
    EXPECT_EQ(run("doubao_speech", {{"key", "sk"}}).error(), "豆包语音测试失败：HTTP 403 denied");
}

TEST_F(AiServiceTest, ASuccessJudgedByItsStatusDoesNotWaitForTheBody) {
    // The head says 200, then the body never ends; the tests keep their real time-outs.
    const TestResponse endless{.body = std::string(100'000, 'x'), .stall_after = 1};
    server_.route("/ark/api/v3/embeddings/multimodal", endless);
    server_.route("/speech/api/v3/tts/unidirectional", endless);
    const std::pair<std::string, std::string> cases[] = {
        {"doubao_llm", "豆包大模型测试成功，doubao-embedding-vision-251215 可用于向量和素材语义匹配。"},
        {"doubao_speech", "豆包语音测试成功，可以用于 ASR 和 AI 配音。"},
    };
    for (const auto& [type, message] : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto result = run(type, {{"key", "k"}});
        ASSERT_TRUE(result) << type << ": " << result.error();
        EXPECT_TRUE(result->ok) << type;
        EXPECT_EQ(result->message, message);
        // Ten seconds is below both real time-outs, 20 s for embeddings and 15 s for speech, so a
        // probe that waited for the body would fail here.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << type;
    }
}

TEST_F(AiServiceTest, OneTimeOutCoversTheHeadAndTheBody) {
    // The head comes after half the time-out and the body takes most of a
    // time-out more: each alone would fit, together they do not.
    auto slow = [](int status, std::string body) {
        // Status and body are captured by value because the handler runs after slow has returned.
        return [status, body](const testing::TestRequest&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1'500));
            return TestResponse{.status = status, .body = body, .trickle_interval = std::chrono::milliseconds(100)};
        };
    };
    // Four spaces pad the JSON to 25 bytes, the length of the two error bodies, and keep it valid.
    // In steps of 100 ms that is about 2.5 s after a delay of 1.5 s, so 4 s against a limit of 3
    // s.
    server_.route("/pexels/v1/search", slow(200, R"({"photos":[{"id":1}]}    )"));
    server_.route("/ark/api/v3/embeddings/multimodal", slow(500, std::string(25, 'z')));
    server_.route("/speech/api/v3/tts/unidirectional", slow(403, std::string(25, 'z')));
    auto e = endpoints();
    e.pexels_timeout = e.embeddings_timeout = e.speech_timeout = std::chrono::milliseconds(3'000);
    struct Case {
        std::string type;
        std::string error;
    };
    // The seconds named in the Pexels text follow from the time-out set above, so the two change
    // together.
    const Case cases[] = {
        // A body that is needed and does not arrive in time is a failed request.
        {"pexels", "Pexels 测试请求失败：服务器在 3 秒内没有传完内容（error decoding response body）"},
        // An error body that does not arrive in time is left out of the message.
        {"doubao_llm", "豆包大模型测试失败：HTTP 500 "},
        {"doubao_speech", "豆包语音测试失败：HTTP 403 "},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        // Calls the probe directly, since run() would take the real time-outs.
        auto result = test_ai_service_api({c.type, {{"key", "k"}}}, e);
        ASSERT_FALSE(result) << c.type;
        EXPECT_EQ(result.error(), c.error);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << c.type;
    }
}

TEST_F(AiServiceTest, TransportFailureNamesTheService) {
    // The URLs are taken while the server still runs; the probe then finds nobody answering there.
    auto e = endpoints();
    server_.stop();
    auto result = test_ai_service_api({"doubao_speech", {{"key", "sk"}}}, e);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("豆包语音测试请求失败：网络连接失败（error sending request")) << result.error();
}

}  // namespace
}  // namespace tarvo::settings
