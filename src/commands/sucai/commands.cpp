#include "commands/sucai/commands.h"

#include "ipc/replies.h"
#include "sucai/db.h"
#include "sucai/delete.h"
#include "sucai/drag.h"
#include "sucai/edits.h"
#include "sucai/embeddings.h"
#include "sucai/folder_index.h"
#include "sucai/import.h"
#include "sucai/library.h"
#include "sucai/move.h"
#include "sucai/organise.h"
#include "sucai/search.h"
#include "sucai/status.h"
#include "sucai/storage.h"
#include "sucai/thumbnails.h"
#include "sucai/usage.h"

namespace tarvo::sucai {

namespace {

struct EmbeddingSaveItemReader {
    static constexpr std::string_view kRecordName = "SucaiEmbeddingSaveItem";
    static constexpr std::size_t kFieldCount = 3;
    static Result<EmbeddingSaveItem> read(json::RecordReader& r) {
        EmbeddingSaveItem item;
        item.id = TRY(r.text("id"));
        item.source_hash = TRY(r.text("source_hash"));
        item.embedding = TRY(r.number_list("embedding", true));
        return item;
    }
};

Result<std::string> run_search(ipc::Call& call) {
    auto& args = call.args();
    SearchRequest request;
    request.query = TRY(args.text("query"));
    request.library_id = TRY(args.optional_text("libraryId"));
    request.media_type = TRY(args.optional_text("mediaType"));
    request.query_embedding = TRY(args.optional_number_list("queryEmbedding"));
    request.embedding_provider = TRY(args.optional_text("embeddingProvider"));
    request.embedding_model = TRY(args.optional_text("embeddingModel"));
    request.offset = TRY(args.optional_unsigned_integer("offset")).value_or(0);
    request.limit = TRY(args.optional_unsigned_integer("limit")).value_or(24);
    auto result = TRY(search_sucai_store(request));
    // The page shows previews of the hits at once: let the web view load them.
    for (const auto& material : result.at("materials").as_array()) {
        const auto* path = material.as_object().if_contains("path");
        if (path == nullptr || !path->is_string()) continue;
        const std::filesystem::path file(std::string(path->as_string()));
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) continue;
        // A row may name the library's own database: the page never reads it
        // (and a descriptor the web view closed would drop our locks on it).
        if (is_sucai_db_file(file)) continue;
        auto canonical = std::filesystem::canonical(file, ec);
        if (auto r = call.app().allow_asset_dir(ec ? file : canonical); !r) {
            return fail("允许素材预览失败：" + r.error());
        }
    }
    return ipc::reply_record(result);
}

// Organise plans, edits, usage records and the organised folder index.
void register_sucai_organise_commands(ipc::CommandRegistry& registry) {
    // Both read a file the agent wrote; the apply copies files and runs FFmpeg.
    registry.add_blocking("preview_sucai_organize_plan", [](ipc::Call& call) -> Result<std::string> {
        const std::string plan = TRY(call.args().path("planPath"));
        return ipc::reply_json(TRY(preview_sucai_organize_plan(plan)));
    });
    registry.add_blocking("apply_sucai_organize_plan", [](ipc::Call& call) -> Result<std::string> {
        const std::string plan = TRY(call.args().path("planPath"));
        return ipc::reply_json(TRY(apply_sucai_organize_plan(plan)));
    });
    // The writes below may wait for the agent's write transaction (up to the
    // busy waits of the database): off the serial thread, so the page's
    // other calls answer meanwhile.
    registry.add_blocking("update_sucai_material", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("materialId"));
        const std::string summary = TRY(call.args().text("summary"));
        const auto keywords = TRY(call.args().text_list("keywords"));
        const auto quality = TRY(call.args().optional_number("qualityScore"));
        return ipc::reply_record(TRY(update_sucai_material(id, summary, keywords, quality)));
    });
    registry.add_blocking("reset_sucai_material_analysis", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("materialId"));
        return ipc::reply_record(TRY(reset_sucai_material_analysis(id)));
    });
    registry.add_sync("get_sucai_usage_stats", [](ipc::Call& call) -> Result<std::string> {
        const auto library = TRY(call.args().optional_text("libraryId"));
        return ipc::reply_json(TRY(get_sucai_usage_stats(library)));
    });
    registry.add_blocking("clear_sucai_usage_history", [](ipc::Call& call) -> Result<std::string> {
        const auto library = TRY(call.args().optional_text("libraryId"));
        return ipc::reply_json(TRY(clear_sucai_usage_history(library)));
    });
    // Runs ffprobe on every video of a folder the user picked.
    registry.add_blocking("index_sucai_classified_directory", [](ipc::Call& call) -> Result<std::string> {
        // Read and checked like the table has them, though the scan itself
        // does not use them.
        TRY(call.args().text("libraryId"));
        TRY(call.args().text("libraryName"));
        const std::string root = TRY(call.args().path("rootPath"));
        return ipc::reply_json(TRY(index_sucai_classified_directory(root)));
    });
}

}  // namespace

void register_sucai_commands(ipc::CommandRegistry& registry) {
    // The page's own status request: the notices it carries have been shown.
    // materialLimit: at most that many materials (the library screens take
    // theirs from the search and ask for none); without it, the 2,000 newest.
    registry.add_sync("get_sucai_db_status", [](ipc::Call& call) -> Result<std::string> {
        const auto limit = TRY(call.args().optional_unsigned_integer("materialLimit"));
        const auto notices = pending_sucai_db_notices();
        auto reply = ipc::reply_record(TRY(get_sucai_db_status(limit.value_or(kSucaiStatusMaterialLimit))));
        forget_sucai_db_notices(notices);
        return reply;
    });
    registry.add_sync("get_sucai_storage_status", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_json(TRY(get_sucai_storage_status()));
    });
    // The base folder may lie on any disk the user picked: off the serial thread.
    registry.add_blocking("create_sucai_library", [](ipc::Call& call) -> Result<std::string> {
        const std::string name = TRY(call.args().text("name"));
        return ipc::reply_record(TRY(create_sucai_library(name)));
    });
    // Removes a whole library folder.
    registry.add_blocking("delete_sucai_library", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("libraryId"));
        return ipc::reply_record(TRY(delete_sucai_library(id)));
    });
    // Writes that may wait for the agent's write transaction, as the edits.
    registry.add_blocking("upsert_sucai_library", [](ipc::Call& call) -> Result<std::string> {
        const std::string name = TRY(call.args().text("name"));
        const std::string root = TRY(call.args().path("rootPath"));
        const auto description = TRY(call.args().optional_text("description"));
        return ipc::reply_record(TRY(upsert_sucai_library(name, root, description)));
    });
    // Copies every library folder.
    registry.add_blocking("update_sucai_storage_dir", [](ipc::Call& call) -> Result<std::string> {
        const std::string dir = TRY(call.args().path("newBaseDir"));
        return ipc::reply_record(TRY(update_sucai_storage_dir(call.app(), dir)));
    });
    registry.add_async("import_sucai_materials", "素材添加任务执行失败：", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("libraryId"));
        const auto sources = TRY(call.args().path_list("sourcePaths"));
        return ipc::reply_record(TRY(run_sucai_import(id, sources)));
    });
    registry.add_blocking("clear_sucai_pending_sources", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("libraryId"));
        return ipc::reply_record(TRY(clear_sucai_pending_sources(id)));
    });
    registry.add_sync("list_sucai_embedding_items", [](ipc::Call& call) -> Result<std::string> {
        const auto library = TRY(call.args().optional_text("libraryId")).value_or("");
        const auto collection = TRY(call.args().optional_text("collectionId")).value_or("");
        const auto limit = TRY(call.args().optional_signed_integer("limit"));
        return ipc::reply_json(TRY(list_sucai_embedding_items(library, collection, limit)));
    });
    registry.add_blocking("save_sucai_embeddings", [](ipc::Call& call) -> Result<std::string> {
        const std::string provider = TRY(call.args().text("provider"));
        const std::string model = TRY(call.args().text("model"));
        const auto items = TRY(call.args().record_list<EmbeddingSaveItemReader>("items"));
        return ipc::reply_json(TRY(save_sucai_embeddings(provider, model, items)));
    });
    // Deletes a file: off the serial thread.
    registry.add_blocking("delete_sucai_material", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("materialId"));
        return ipc::reply_record(TRY(delete_sucai_material(id)));
    });
    // Many materials in one transaction (the page's multi-delete).
    registry.add_blocking("delete_sucai_materials", [](ipc::Call& call) -> Result<std::string> {
        const auto ids = TRY(call.args().text_list("materialIds"));
        return ipc::reply_record(TRY(delete_sucai_materials(ids)));
    });
    registry.add_sync("get_sucai_thumbnails", [](ipc::Call& call) -> Result<std::string> {
        const auto ids = TRY(call.args().text_list("materialIds"));
        return ipc::reply_json(TRY(get_sucai_thumbnails(ids)));
    });
    registry.add_sync("start_sucai_thumbnails", [](ipc::Call& call) -> Result<std::string> {
        const auto library = TRY(call.args().optional_text("libraryId"));
        return ipc::reply_record(TRY(start_sucai_thumbnails(library)));
    });
    registry.add_sync("stop_sucai_thumbnails", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_record(TRY(stop_sucai_thumbnails()));
    });
    registry.add_sync("get_sucai_thumbnail_job", [](ipc::Call&) -> Result<std::string> {
        return ipc::reply_record(TRY(get_sucai_thumbnail_job()));
    });
    registry.add_async("start_sucai_material_drag", "读取拖动素材任务失败：", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("materialId"));
        return ipc::reply_record(TRY(start_sucai_material_drag(call.window(), id)));
    });
    registry.add_sync("reveal_sucai_material", [](ipc::Call& call) -> Result<std::string> {
        const std::string id = TRY(call.args().text("materialId"));
        TRY(reveal_sucai_material(id));
        return std::string("null");
    });
    registry.add_async("search_sucai_materials", "素材搜索任务中断：", run_search);
    register_sucai_organise_commands(registry);
}

}  // namespace tarvo::sucai
