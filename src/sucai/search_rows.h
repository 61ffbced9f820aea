#pragma once
// What the material search reads of the materials table: the candidate list,
// the records of a page, and the name of the file state they were read in.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/json.h"
#include "app/result.h"
#include "app/sqlite.h"

namespace tarvo::sucai {

Result<std::string> text_at(const sqlite::Statement& stmt, int column, std::string_view name);

// What a search keeps of a candidate between searches; the record itself is
// read again for the hits of the page only, so a large library costs little
// memory beside its vectors. Its texts lie in the list's own blocks.
struct Candidate {
    std::string_view id;
    std::string_view haystack;  // lower-cased
    std::int64_t updated_at = 0;
};

// The candidates of one read, in its order. The texts of all of them are
// kept in a few large blocks, not one allocation each: a list is read again
// after every commit of another writer.
class Candidates {
public:
    Candidates() = default;
    Candidates(Candidates&&) noexcept = default;
    Candidates& operator=(Candidates&&) noexcept = default;
    Candidates(const Candidates&) = delete;
    Candidates& operator=(const Candidates&) = delete;

    // A candidate after the others, its texts copied.
    void add(std::string_view id, std::string_view haystack, std::int64_t updated_at);
    // The candidates of `later` after these, their blocks taken over.
    void append(Candidates&& later);
    void reserve(std::size_t count) { rows_.reserve(count); }

    std::size_t size() const { return rows_.size(); }
    bool empty() const { return rows_.empty(); }
    const Candidate& operator[](std::size_t i) const { return rows_[i]; }
    std::vector<Candidate>::const_iterator begin() const { return rows_.begin(); }
    std::vector<Candidate>::const_iterator end() const { return rows_.end(); }

private:
    std::string_view keep(std::string_view text);

    std::vector<Candidate> rows_;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* free_ = nullptr;
    std::size_t left_ = 0;
};
// Names the state of the database file while a read transaction of `db`
// holds it: its identity, the change counter that every commit in
// rollback-journal mode raises, the schema cookie and the file's modification
// and change times. Nothing in WAL mode, where the counter does not move.
std::optional<std::string> snapshot_tag(sqlite::Database& db);

// What a search derives from one state of the file, for the searches after
// it; a commit anywhere gives a new tag, so a stale entry is never found.
template <class T>
class SnapshotCache {
public:
    std::shared_ptr<const T> find(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = map_.find(key);
        return it == map_.end() ? nullptr : it->second;
    }
    void put(const std::string& key, std::shared_ptr<const T> value) {
        std::lock_guard lock(mutex_);
        if (map_.size() >= 4) map_.clear();
        map_[key] = std::move(value);
    }
    void clear() {
        std::lock_guard lock(mutex_);
        map_.clear();
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const T>> map_;
};


// The candidates of the filters (library id, media type; empty: all), in the
// order of the candidate query.
Result<Candidates> read_candidates(sqlite::Database& db, const std::string& library_id,
                                   const std::string& media_type);

// The ids of the first `end` candidates in the order of an empty query
// (updated_at descending, then id), and how many candidates there are. It
// reads neither the keyword texts nor the records, which an empty query
// needs only for the page.
struct FirstRows {
    std::size_t total = 0;
    std::vector<std::string> ids;
};
Result<FirstRows> read_first_rows(sqlite::Database& db, const std::string& library_id, const std::string& media_type,
                                  std::size_t end);
// The same for the whole library through the index of the materials'
// times, reading as many rows as the page needs and counting the rest
// through indexes; nothing when the rows it can order that way do not fill
// the page.
Result<std::optional<FirstRows>> read_first_rows_by_index(sqlite::Database& db, std::size_t end);
// The same of a candidate list read in the state the page is read in.
FirstRows first_rows_of(const Candidates& list, std::size_t end);

// A read-only connection of its own in a read transaction that sees the
// state `tag` names (a failure when it cannot have it at once). It stays
// where it was made: the transaction points to it.
struct ConnectionAt {
    sqlite::Database db;
    std::optional<sqlite::Transaction> tx;
};
Status open_connection_at(ConnectionAt& c, const std::string& tag);

// The candidates as read_candidates gives them, on read-only connections
// of their own, provided they see the file state `tag` names.
Result<Candidates> read_candidates_beside(const std::string& tag, const std::string& library_id,
                                          const std::string& media_type);

// The fewest rows a part of such a read spans (0: the usual number), so
// tests can cut a small library into many parts.
void set_candidate_part_rows(std::int64_t rows);

// The record of one candidate, read in the file state its list was read in.
// Where that state has a tag, a record built in it is kept for the next
// pages of the same state: a record is made of its row and its library's row
// only, and every commit gives a new tag, so none is served for another state.
class PageReader {
public:
    // `kept`: where the statement is kept prepared for the next reader.
    PageReader(sqlite::Database& db, std::optional<sqlite::Statement>& kept, const std::optional<std::string>& tag)
        : db_(db), stmt_(kept), tag_(tag) {}
    PageReader(const PageReader&) = delete;
    PageReader& operator=(const PageReader&) = delete;
    // A statement left on a row would hold the file's read snapshot open.
    ~PageReader() {
        if (stmt_) (void)stmt_->reset();
    }
    Result<json::Object> read(std::string_view id);

private:
    Result<json::Object> read_row(std::string_view id);

    sqlite::Database& db_;
    std::optional<sqlite::Statement>& stmt_;
    const std::optional<std::string>& tag_;
};

// Forgets the records kept for the pages.
void clear_page_records();

}  // namespace tarvo::sucai
