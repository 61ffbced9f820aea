#pragma once
// The receipt a draft engine run leaves where its caller asked
// (TARVO_DRAFT_RECEIPT): where its draft goes and, once the draft is about to
// be put in place, the draft's id and what the run answers. A caller that
// lost the run (a cancel, a stop, a crash of the client) reads there whether
// the draft stands whole and registered, so a job is never left failed or
// interrupted beside a draft it made, nor answered twice with two drafts.

#include <filesystem>
#include <optional>
#include <string>

#include "app/json.h"

namespace tarvo::generation {

inline constexpr const char* kDraftReceiptEnv = "TARVO_DRAFT_RECEIPT";

struct DraftReceipt {
    std::filesystem::path draft_dir;
    // The run made the folder under a name of its own (not an overwrite).
    bool new_name = false;
    // Empty, and the answer null, until the draft was about to be placed.
    std::string draft_id;
    json::Value answer;
};

// Nothing when the file is missing or is no receipt.
std::optional<DraftReceipt> read_draft_receipt(const std::filesystem::path& file);

// The run's answer when its draft stands whole in its folder (the folder's
// draft_meta_info.json carries the receipt's id) and the root index beside
// it lists it under that id; nothing otherwise (no receipt, no draft yet,
// or a draft the index does not list).
std::optional<json::Value> published_draft_answer(const std::filesystem::path& receipt_file);

// For a run that is over without publishing its draft: a whole draft it
// placed under a new name that the index does not list is taken back (as
// the engine itself does when the registration fails), and what the engine
// left half done in that drafts folder goes (sweep_draft_leftovers).
void settle_lost_draft(const std::filesystem::path& receipt_file);

}  // namespace tarvo::generation
