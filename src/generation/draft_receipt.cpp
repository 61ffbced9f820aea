/*
 * Reads the receipt of a draft run and decides from the disk what became of the draft. Two
 * independent proofs are combined: the draft folder's own record and the entry in the root index
 * beside it. Both present means the stored answer can be returned; a whole folder without an index
 * entry is removed if the run had named it itself. Each public call reads the receipt afresh, so
 * no state is kept between calls.
 */
#include "generation/draft_receipt.h"

#include <sys/stat.h>

#include <iostream>
#include <system_error>

#include "app/fs.h"
#include "app/json_members.h"
#include "generation/python_core.h"

namespace tarvo::generation {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRootIndex = "root_meta_info.json";

// The folder is the receipt's draft: a real folder (no link), whose own
// record carries the receipt's id. The engine renames a fully written
// staging folder into place, so a folder with that record is whole.
bool holds_the_draft(const DraftReceipt& receipt) {
    // lstat does not follow a link, so a symlink to a real draft folder is refused here.
    struct stat st {};
    if (::lstat(receipt.draft_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (!is_regular_file_at(receipt.draft_dir / "draft_content.json")) return false;
    const auto meta = read_json_file(receipt.draft_dir / "draft_meta_info.json");
    // A record without an id reads as empty and would equal an empty receipt id, so both callers
    // rule out an empty draft_id before calling.
    return meta && json::trimmed_member_or_empty(*meta, "draft_id") == receipt.draft_id;
}

bool listed_in_root_index(const DraftReceipt& receipt) {
    // Read as a regular file only: a FIFO in its place never blocks this.
    const auto index = read_json_file(receipt.draft_dir.parent_path() / kRootIndex);
    const json::Object* object = index ? index->if_object() : nullptr;
    const json::Value* store = object ? object->if_contains("all_draft_store") : nullptr;
    // A missing or malformed index counts as not listing the draft.
    if (store == nullptr || !store->is_array()) return false;
    for (const auto& entry : store->as_array()) {
        // Path and id must match within the same entry, and the path is compared as text, without
        // normalising it.
        if (json::trimmed_member_or_empty(entry, "draft_fold_path") == receipt.draft_dir.string() &&
            json::trimmed_member_or_empty(entry, "draft_id") == receipt.draft_id) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<DraftReceipt> read_draft_receipt(const fs::path& file) {
    if (file.empty()) return std::nullopt;
    const auto document = read_json_file(file);
    if (!document || !document->is_object()) return std::nullopt;
    const auto& object = document->as_object();
    DraftReceipt receipt;
    receipt.draft_dir = json::trimmed_member_or_empty(*document, "draft_dir");
    // The index is looked up through the parent folder, so a relative path would depend on the
    // working directory.
    if (receipt.draft_dir.empty() || !receipt.draft_dir.is_absolute()) return std::nullopt;
    const auto* new_name = object.if_contains("new_name");
    receipt.new_name = new_name != nullptr && new_name->is_bool() && new_name->get_bool();
    receipt.draft_id = json::trimmed_member_or_empty(*document, "draft_id");
    if (const auto* answer = object.if_contains("result"); answer != nullptr && answer->is_object()) {
        receipt.answer = *answer;
    }
    return receipt;
}

std::optional<json::Value> published_draft_answer(const fs::path& receipt_file) {
    const auto receipt = read_draft_receipt(receipt_file);
    if (!receipt || receipt->draft_id.empty() || !receipt->answer.is_object()) return std::nullopt;
    if (!holds_the_draft(*receipt) || !listed_in_root_index(*receipt)) return std::nullopt;
    return receipt->answer;
}

void settle_lost_draft(const fs::path& receipt_file) {
    const auto receipt = read_draft_receipt(receipt_file);
    if (!receipt) return;
    // The checks before the removal matter: an overwritten draft, one without an id or a listed
    // one stays.
    if (receipt->new_name && !receipt->draft_id.empty() && holds_the_draft(*receipt) &&
        !listed_in_root_index(*receipt)) {
        std::error_code ec;
        fs::remove_all(receipt->draft_dir, ec);
    }
    // Runs for every readable receipt, whether or not a folder was removed above.
    if (auto swept = sweep_draft_leftovers(receipt->draft_dir.parent_path()); !swept) {
        std::cerr << swept.error() << "\n";
    }
}

}  // namespace tarvo::generation
