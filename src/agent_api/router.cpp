#include "agent_api/local_api.h"

#include <initializer_list>
#include <vector>

#include "agent_api/file_serving.h"
#include "agent_api/job_store.h"
#include "agent_api/sucai_embeddings.h"
#include "app/text.h"
#include "app/thread_pool.h"
#include "generation/video_template.h"
#include "layout_cover/layout_library.h"
#include "runtime/agent_kit.h"
#include "runtime/ffmpeg_runtime.h"
#include "workbench/handwrite_preview.h"
#include "sucai/picker.h"
#include "workbench/media_analysis.h"
#include "workbench/registry.h"
#include "workbench/save_request.h"
#include "workbench/task_model.h"
#include "workbench/project_analysis.h"
#include "workbench/video_template_preview.h"
#include "workbench/project_analysis_save.h"

namespace tarvo::agent_api {

namespace {

using Answer = std::optional<LocalApiResponse>;  // nothing: the walk goes on with the next row
using Handler = Answer (*)(const RouteInput&);

struct PathRule {
    enum Kind { exact, prefix };
    Kind kind;
    std::string_view text;
};

PathRule exact(std::string_view text) { return {PathRule::exact, text}; }
PathRule prefix(std::string_view text) { return {PathRule::prefix, text}; }

struct Route {
    std::string_view method;      // empty: any method
    std::vector<PathRule> paths;  // one of them must match; empty: any path
    Handler handler;
    // Answers from memory alone (no lock, file, database or network that
    // may wait), so the listener's own thread may make the answer.
    bool at_once = false;
};

constexpr std::string_view kJobsPrefix = "/ai-editing/jobs/";
constexpr std::string_view kService = "pellori-agent-api";

LocalApiResponse json(std::uint16_t status, json::Object body) { return JsonAnswer{std::move(body), status}; }

// A JSON object body, or the answer that refuses it.
std::variant<json::Object, LocalApiResponse> read_request_object(std::string_view body) {
    auto value = json::parse(body, json::kDefaultMaxDepth);
    if (!value) return error_answer(400, "解析 Agent JSON 失败：" + value.error());
    if (!value->is_object()) return error_answer(400, "请求必须是 JSON object。");
    return std::move(value->as_object());
}

std::string base_url(const LocalApiShared& shared) { return "http://127.0.0.1:" + std::to_string(shared.port); }

Answer preflight(const RouteInput&) { return JsonAnswer{nullptr, 204}; }

Answer health(const RouteInput& in) {
    json::Object body;
    body["ok"] = true;
    body["port"] = in.shared.port;
    body["service"] = kService;
    return json(200, std::move(body));
}

Answer job_id_routes(const RouteInput& in) {
    std::string_view rest = in.path;
    while (rest.starts_with(kJobsPrefix)) rest.remove_prefix(kJobsPrefix.size());
    const auto& method = in.request.method;
    if (rest.size() >= 7 && rest.ends_with("/cancel")) {
        if (method != "POST") return std::nullopt;
        const std::string id(rest.substr(0, rest.size() - 7));
        auto cancelled = cancel_ai_editing_job(*in.shared.jobs, id);
        if (!cancelled) return error_answer(409, cancelled.error());
        if (!*cancelled) return error_answer(404, "job_not_found");
        return JsonAnswer{std::move(**cancelled), 200};
    }
    if (method != "GET") return std::nullopt;
    auto job = read_ai_editing_job(*in.shared.jobs, std::string(rest));
    if (!job) return error_answer(500, job.error());
    if (!*job) return error_answer(404, "job_not_found");
    return JsonAnswer{std::move(**job), 200};
}

LocalApiResponse failure_with_message(std::uint16_t status, const std::string& text,
                                      std::optional<std::string> job_id = std::nullopt) {
    json::Object body;
    body["error"] = text;
    if (job_id) body["job_id"] = *job_id;
    body["message"] = text;
    body["ok"] = false;
    return json(status, std::move(body));
}

Answer enqueue(const RouteInput& in) {
    auto request = read_request_object(in.request.body);
    if (auto* refused = std::get_if<LocalApiResponse>(&request)) return std::move(*refused);
    if (auto refused = generation::refuse_job_request(std::get<json::Object>(request))) {
        return failure_with_message(400, *refused);
    }
    auto job = enqueue_ai_editing_job(in.shared.jobs, std::get<json::Object>(request));
    if (!job) return error_answer(500, job.error());
    return JsonAnswer{std::move(*job), 202};
}

Answer status(const RouteInput& in) { return local_api_status(in.shared, in.query); }

Answer redirect_to(const RouteInput& in, std::string_view path) { return RedirectAnswer{base_url(in.shared) + std::string(path)}; }
Answer cover_templates_redirect(const RouteInput& in) { return redirect_to(in, "/tarvo/cover-templates/"); }
Answer handwrite_preview_redirect(const RouteInput& in) { return redirect_to(in, "/tarvo/handwrite-preview/"); }

Answer enqueue_and_wait(const RouteInput& in) {
    auto request = read_request_object(in.request.body);
    if (auto* refused = std::get_if<LocalApiResponse>(&request)) return std::move(*refused);
    if (auto refused = generation::refuse_job_request(std::get<json::Object>(request))) {
        return failure_with_message(400, *refused);
    }
    const auto& queue = in.shared.jobs;
    auto job = enqueue_ai_editing_job(queue, std::get<json::Object>(request));
    if (!job) return failure_with_message(500, job.error());
    const std::string id(job->as_object().at("job_id").as_string());
    auto result = wait_for_ai_editing_job(*queue, id);
    if (result) return JsonAnswer{std::move(*result), 200};
    auto now = read_ai_editing_job(*queue, id);
    if (now && *now) {
        const std::string state((*now)->as_object().at("status").as_string());
        if (state == "queued" || state == "running") {
            json::Object body;
            body["job_id"] = id;
            body["ok"] = true;
            body["status"] = state;
            return json(202, std::move(body));
        }
    }
    return failure_with_message(400, result.error(), id);
}

generation::GenerationEnv generation_env_of(const LocalApiShared& shared) {
    return shared.generation_env ? shared.generation_env() : generation::generation_env(shared.app.get());
}

// The direct generators parse the body themselves and block this connection
// until the draft is written.
LocalApiResponse generation_answer(Result<json::Object> reply) {
    if (!reply) return failure_with_message(400, reply.error());
    return JsonAnswer{json::Value(std::move(*reply)), 200};
}

Answer hot_template_generate(const RouteInput& in) {
    if (!in.shared.runtime_context) return failure_with_message(500, std::string(agent_context::kContextLockFailed));
    return generation_answer(generation::generate_hot_template_from_request(
        generation_env_of(in.shared), *in.shared.runtime_context, in.request.body));
}

Answer template_designer_generate(const RouteInput& in) {
    if (!in.shared.runtime_context) return failure_with_message(500, std::string(agent_context::kContextLockFailed));
    return generation_answer(generation::generate_template_designer_draft(
        generation_env_of(in.shared), *in.shared.runtime_context, in.request.body));
}

// The kit is looked up for every request, so the pages follow the kit installed now.
std::filesystem::path agent_kit(const RouteInput& in) { return runtime::resolve_agent_kit_dir(in.shared.app.get()); }

Answer handwrite_asset(const RouteInput& in) {
    return serve_handwrite_preview_asset(handwrite_skill_assets_dir(agent_kit(in)), in.path);
}
Answer cover_asset(const RouteInput& in) { return serve_cover_template_asset(cover_skill_assets_dir(agent_kit(in)), in.path); }
Answer workbench_asset(const RouteInput& in) { return serve_workbench_asset(workbench_public_dir(agent_kit(in)), in.path); }

LocalApiResponse from_workbench(workbench::WorkbenchReply reply) {
    if (!reply.text) return JsonAnswer{std::move(reply.body), reply.status};
    // A save's answer is large: its tree is freed off the answer's way.
    free_later(std::move(reply.body));
    return BytesAnswer{std::move(*reply.text), std::string(kJsonType), reply.status};
}

Answer open_task(const RouteInput& in) {
    return from_workbench(workbench::open_workbench_task(in.request.body, base_url(in.shared), workbench::workbench_task_index_path()));
}
Answer task_model(const RouteInput& in) {
    return from_workbench(workbench::get_workbench_task(in.query, workbench::workbench_task_index_path()));
}
Answer media_analysis(const RouteInput& in) {
    return from_workbench(workbench::analyze_workbench_media(in.query, workbench::workbench_task_index_path(),
                                                             runtime::find_ffmpeg_tools("ffmpeg")));
}
Answer video_template_preview(const RouteInput& in) {
    auto page = workbench::render_video_template_preview_page(in.query, generation::show_generated_subtitles);
    return TextAnswer{std::move(page.html), "text/html; charset=utf-8", page.status};
}
Answer video_template_analysis(const RouteInput& in) {
    return from_workbench(workbench::get_project_analysis(in.query, generation::show_generated_subtitles));
}
Answer video_template_save(const RouteInput& in) {
    return from_workbench(workbench::save_project_analysis(in.request.body));
}
Answer handwrite_file(const RouteInput& in) {
    return serve_handwrite_preview_file(in.query, workbench::workbench_task_index_path());
}
Answer handwrite_scenes(const RouteInput& in) {
    return from_workbench(workbench::list_handwrite_preview_scenes(in.query, workbench::workbench_task_index_path()));
}
Answer handwrite_save(const RouteInput& in) {
    return from_workbench(workbench::save_handwrite_annotation(in.request.body, workbench::workbench_task_index_path()));
}
Answer save_state(const RouteInput& in) {
    return from_workbench(workbench::save_workbench_state(in.request.body, workbench::workbench_task_index_path()));
}
// The workbench lists the layouts it may apply, from the library as it is
// now (the scan refreshes the index files on its way, as the layout screen's
// scan does).
Answer layout_templates(const RouteInput&) {
    auto [status, body] = layout_cover::serve_layout_templates_api();
    return JsonAnswer{std::move(body), static_cast<std::uint16_t>(status)};
}
Answer local_file(const RouteInput& in) { return serve_local_media_file(in.query, in.request); }
// Waits on this connection until the user closes the dialog.
Answer pick_material_file(const RouteInput& in) {
    auto picked = sucai::pick_sucai_material_file(in.shared.app.get());
    return JsonAnswer{std::move(picked.body), picked.status};
}
// Both spend the user's session at the maker's service.
Answer sucai_embeddings(const RouteInput& in) {
    if (!in.shared.runtime_context) return failure_with_message(500, std::string(agent_context::kContextLockFailed));
    return proxy_sucai_embeddings(*in.shared.runtime_context, in.request.body);
}

Answer sucai_embeddings_build(const RouteInput& in) {
    if (!in.shared.runtime_context) return failure_with_message(500, std::string(agent_context::kContextLockFailed));
    return build_sucai_embeddings_api(*in.shared.runtime_context, in.request.body);
}

Answer not_found(const RouteInput&) { return error_answer(404, "not_found"); }

// The whole route list, tried from the top: the first row whose method and
// path match answers (a row may pass the request on to the next), and the
// last answers 404. A new route takes its place here and nowhere else.
const std::vector<Route>& route_table() {
    static const std::vector<Route> table = {
        {"OPTIONS", {}, preflight, true},
        {"GET", {exact("/health")}, health, true},
        {"", {prefix(kJobsPrefix)}, job_id_routes},
        {"POST", {exact("/ai-editing/jobs")}, enqueue},
        {"GET", {exact("/status")}, status},
        {"GET", {exact("/ai-editing/video-template/preview")}, video_template_preview},
        {"GET", {exact("/ai-editing/video-template/analysis")}, video_template_analysis},
        {"POST", {exact("/ai-editing/video-template/save-analysis")}, video_template_save},
        {"GET", {exact("/tarvo/cover-templates")}, cover_templates_redirect, true},
        {"GET", {exact("/tarvo/handwrite-preview")}, handwrite_preview_redirect, true},
        {"GET", {prefix("/tarvo/handwrite-preview/")}, handwrite_asset},
        {"GET", {exact("/ai-editing/handwrite-preview/api/file")}, handwrite_file},
        {"GET", {exact("/ai-editing/handwrite-preview/api/scenes")}, handwrite_scenes},
        {"POST", {exact("/ai-editing/handwrite-preview/api/save")}, handwrite_save},
        {"GET", {prefix("/tarvo/cover-templates/"), prefix("/tarvo/custom-cover-templates/")}, cover_asset},
        {"GET",
         {exact("/ai-editing/workbench"), exact("/ai-editing/workbench/"), prefix("/tarvo/"),
          prefix("/ai-editing/workbench/assets/")},
         workbench_asset},
        {"POST", {exact("/ai-editing/workbench/open")}, open_task},
        {"GET", {exact("/ai-editing/workbench/api/task")}, task_model},
        {"POST", {exact("/ai-editing/workbench/api/media-analysis")}, media_analysis},
        {"POST", {exact("/ai-editing/workbench/api/state")}, save_state},
        {"GET", {exact("/ai-editing/workbench/api/layout-templates")}, layout_templates},
        {"GET", {exact("/ai-editing/file")}, local_file},
        {"POST", {exact("/ai-editing/workbench/api/pick-material-file")}, pick_material_file},
        {"POST", {exact("/sucai/embeddings")}, sucai_embeddings},
        {"POST", {exact("/sucai/embeddings/build")}, sucai_embeddings_build},
        {"POST", {exact("/hot-template/generate")}, hot_template_generate},
        {"POST", {exact("/ai-editing/generate")}, enqueue_and_wait},
        {"POST", {exact("/ai-editing/template-designer/generate"), exact("/template-designer/generate")},
         template_designer_generate},
        {"", {}, not_found},
    };
    return table;
}

bool matches(const Route& route, const http::Request& request, std::string_view path) {
    if (!route.method.empty() && request.method != route.method) return false;
    if (route.paths.empty()) return true;
    for (const auto& rule : route.paths) {
        if (rule.kind == PathRule::exact ? path == rule.text : path.starts_with(rule.text)) return true;
    }
    return false;
}

bool is_navigation(const http::Request& request) {
    const auto mode = request.header("sec-fetch-mode");
    return mode && ascii_iequals(*mode, "navigate");
}

// A top-level GET that opens one of the API's pages in a tab. The client's
// own page in the browser (another port of 127.0.0.1, so "same-site") opens
// the workbench so; such a tab shows the page to the user and tells the
// opener nothing, and GET routes change nothing.
bool opens_a_page(const http::Request& request) {
    const auto dest = request.header("sec-fetch-dest");
    return request.method == "GET" && is_navigation(request) && dest && ascii_iequals(*dest, "document");
}

// The pages a person opens from a link: the workbench, the previews and the
// galleries (the static files below /tarvo/ among them). The agent hands
// their addresses to the user, who may click them in a chat of another site.
bool is_page_path(std::string_view path) {
    return path.starts_with("/tarvo/") || path == "/tarvo/cover-templates" || path == "/tarvo/handwrite-preview" ||
           path == "/ai-editing/workbench" || path == "/ai-editing/workbench/" ||
           path == "/ai-editing/video-template/preview";
}

std::string_view path_of(const http::Request& request) {
    const std::string_view target = request.target;
    return target.substr(0, target.find('?'));
}

// Browsers send Host and Origin; a page of another site that reaches the
// port (directly or by renaming its host to 127.0.0.1) is refused. The local
// agent sends no Origin.
std::optional<std::string> refusal_of_outsiders(const LocalApiShared& shared, const http::Request& request) {
    const std::string port = std::to_string(shared.port);
    if (auto host = request.header("host")) {
        if (!ascii_iequals(*host, "127.0.0.1:" + port) && !ascii_iequals(*host, "localhost:" + port)) {
            return "本地 API 拒绝请求：Host 不是 127.0.0.1:" + port + " 或 localhost:" + port + "。";
        }
    }
    if (auto origin = request.header("origin")) {
        if (*origin != "http://127.0.0.1:" + port && *origin != "http://localhost:" + port) {
            return "本地 API 拒绝请求：来源 " + std::string(*origin) + " 不是本地 API 自己的页面。";
        }
    }
    // An <img>, <video> or <script> of another site sends no Origin, but the
    // browser marks it; what loads or fails would tell that page which files
    // exist. Only the API's own pages ("same-origin") and what the user
    // opened directly ("none") pass; a local agent sends no such header.
    // A page opened in a tab from another site is served too: the tab is the
    // user's, the opener reads nothing of it, and the page's own requests
    // are then same-origin.
    if (auto site = request.header("sec-fetch-site")) {
        const bool page_in_tab = opens_a_page(request) &&
                                 (ascii_iequals(*site, "same-site") ||
                                  (ascii_iequals(*site, "cross-site") && is_page_path(path_of(request))));
        if (!ascii_iequals(*site, "same-origin") && !ascii_iequals(*site, "none") && !page_in_tab) {
            return "本地 API 拒绝请求：浏览器标明它来自其他网站（Sec-Fetch-Site: " + std::string(*site) + "）。";
        }
    }
    return std::nullopt;
}

LocalApiResponse refusal_page(const std::string& text) {
    std::string html =
        "<!doctype html>\n<html lang=\"zh-CN\">\n<head><meta charset=\"utf-8\"><title>本地 API 拒绝了这个请求</title></head>\n"
        "<body>\n<h1>本地 API 拒绝了这个请求</h1>\n<p>" +
        workbench::escape_html(text) +
        "</p>\n<p>请在浏览器地址栏中直接打开 Agent 给出的地址。</p>\n</body>\n</html>\n";
    return TextAnswer{std::move(html), "text/html; charset=utf-8", 403};
}

}  // namespace

std::string local_api_origin(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

bool answers_at_once(const http::Request& request) {
    const std::string_view target = request.target;
    const std::string_view path = target.substr(0, target.find('?'));
    for (const auto& route : route_table()) {
        if (matches(route, request, path)) return route.at_once;
    }
    return false;
}

LocalApiResponse route_local_api_request(const LocalApiShared& shared, const http::Request& request) {
    const std::string_view target = request.target;
    const auto q = target.find('?');
    const RouteInput in{shared, request, target.substr(0, q),
                        q == std::string_view::npos ? std::string_view() : target.substr(q + 1)};
    for (const auto& route : route_table()) {
        if (!matches(route, request, in.path)) continue;
        if (auto answer = route.handler(in)) return std::move(*answer);
    }
    return error_answer(404, "not_found");
}

http::Response handle_local_api_request(const LocalApiShared& shared, const http::Request& request) {
    std::string allow_origin = local_api_origin(shared.port);
    // The API's pages may be opened under either of its names.
    if (auto origin = request.header("origin"); origin && *origin == "http://localhost:" + std::to_string(shared.port)) {
        allow_origin = std::string(*origin);
    }
    if (auto refused = refusal_of_outsiders(shared, request)) {
        // A person who followed a link reads the refusal as a page; a script gets it as JSON.
        if (is_navigation(request)) return to_wire(refusal_page(*refused), allow_origin);
        return to_wire(error_answer(403, *refused), allow_origin);
    }
    LocalApiResponse answer;
    try {
        answer = route_local_api_request(shared, request);
    } catch (const std::exception& e) {
        // The router answers every request; an escaping failure is still one answer.
        answer = error_answer(500, std::string("本地 API 处理请求失败：") + e.what());
    }
    return to_wire(answer, allow_origin);
}

}  // namespace tarvo::agent_api
