/*
 * Resolves a material id to its real file, then either hands that file to the window as a system
 * drag or opens its folder on the desktop. Both routes read the row joined with its library,
 * resolve the stored path, check that the file exists and make it canonical. A drag blocks the
 * calling thread until the window reports an outcome or drops its callback, and one flag shared by
 * the whole process admits a single drag at a time.
 */
#include "sucai/drag.h"

#include <cstdlib>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "app/fs.h"
#include "app/paths.h"
#include "platform/opener.h"
#include "sucai/db.h"
#include "sucai/thumbnails.h"

namespace tarvo::sucai {

namespace fs = std::filesystem;

namespace {

// Set for the whole length of a drag, across windows and threads. It must be cleared on each way
// out, or no later drag could start.
std::atomic<bool> g_drag_active{false};

// Judges by the leading bytes and not by the file name. A failed read gives -1 and a short file
// gives fewer bytes than asked, so neither passes the length checks: the first signature needs 3
// bytes, the PNG one all 8.
bool is_picture_file(const std::string& path) {
    // A FIFO or a device among the dragged paths must not hold the drag.
    auto opened = open_regular_file(path, {.follow_last_link = true});
    if (!opened) return false;
    unsigned char head[8] = {};
    const ssize_t got = ::pread(opened->fd.get(), head, sizeof head, 0);
    if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) return true;
    static const unsigned char png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    return got == 8 && std::equal(head, head + 8, png);
}

}  // namespace

Result<host::FileDragRequest> run_sucai_material_drag(std::string_view material_id) {
    auto db = TRY(open_sucai_db());
    auto row = query_one_row(db,
                             "SELECT l.root_path, m.relative_path, m.path, m.type FROM materials m JOIN libraries l "
                             "ON l.id = m.library_id WHERE m.id = ?1",
                             {std::string(material_id)});
    // Two levels of failure: the outer result is a query that went wrong, the inner optional is a
    // query that found no row.
    if (!row) return fail("读取拖动素材失败：" + row.error());
    if (!*row) return fail("素材不存在，请刷新素材库。");
    const auto& r = **row;
    if (r[3] != "image" && r[3] != "video") return fail("只能拖动素材库中的图片或视频。");
    const fs::path file = resolve_material_path(r[0], r[1], r[2]);
    if (!exists_at(file)) return fail("素材文件不存在或已移动，无法拖动。");
    // The file may vanish between the check above and this call, so the error is taken as a code
    // and turned into a message instead of an exception.
    std::error_code ec;
    const auto canonical = fs::canonical(file, ec);
    if (ec) return fail("解析拖动素材路径失败：" + ec.message());
    host::FileDragRequest request;
    request.file = display_path(canonical);
    // The preview is optional. If the table cannot be ensured, no thumbnail is found or it is not
    // a picture, the field stays unset and the drag goes on without it.
    if (ensure_sucai_thumbnail_table(db)) {
        auto thumbnail = lookup_sucai_thumbnail(db, material_id, canonical);
        if (thumbnail && is_picture_file(*thumbnail)) request.preview = *thumbnail;
    }
    return request;
}

Result<json::Value> start_sucai_material_drag(const std::shared_ptr<host::Window>& window,
                                              std::string_view material_id) {
    bool expected = false;
    // Test and set in one atomic step, so of two calls arriving together only one gets past.
    if (!g_drag_active.compare_exchange_strong(expected, true)) {
        return fail("正在拖动素材，请先完成或取消当前拖动。");
    }
    // Declared only after the flag was won. A refused call returns before this object exists and
    // so cannot clear the flag of the drag that is still running.
    struct Release {
        ~Release() { g_drag_active.store(false); }
    } release;
    const auto request = TRY(run_sucai_material_drag(material_id));
    if (!window) return fail("启动素材拖动失败：没有发出请求的窗口");
    auto channel = std::make_shared<std::promise<host::FileDragOutcome>>();
    auto outcome = channel->get_future();
    // Setting a promise twice throws, so only the first outcome is passed on and later callbacks
    // are ignored. Both objects are shared because the callback can outlive this function.
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto started = window->start_file_drag(request, [channel, once](host::FileDragOutcome o) {
        if (!once->exchange(true)) channel->set_value(o);
    });
    // The window holds the only sending end now: a drag that ends without
    // calling back breaks the promise instead of leaving this wait forever.
    channel.reset();
    if (!started) return fail("启动素材拖动失败：" + started.error());
    host::FileDragOutcome result;
    try {
        // Waits here until the callback runs. If the last copy of the callback is destroyed
        // unused, the broken promise arrives as the exception below.
        result = outcome.get();
    } catch (const std::future_error&) {
        return fail("素材拖动已结束，未收到系统结果。");
    }
    json::Object out;
    out["result"] = result.dropped ? "dropped" : "cancelled";
    out["cursor_x"] = result.cursor_x;
    out["cursor_y"] = result.cursor_y;
    return json::Value(std::move(out));
}

Status reveal_sucai_material(std::string_view material_id) {
    auto db = TRY(open_sucai_db());
    auto row = query_one_row(db,
                             "SELECT l.root_path, m.relative_path, m.path FROM materials m JOIN libraries l ON l.id = "
                             "m.library_id WHERE m.id = ?1",
                             {std::string(material_id)});
    if (!row) return fail("读取素材位置失败：" + row.error());
    if (!*row) return fail("素材不存在，请刷新素材库。");
    const fs::path file = resolve_material_path((**row)[0], (**row)[1], (**row)[2]);
    if (!exists_at(file)) return fail("素材文件不存在或已移动。");
    std::error_code ec;
    const auto canonical = fs::canonical(file, ec);
    if (ec) return fail("解析素材位置失败：" + ec.message());
    // Without a display (the web host on a machine with no desktop) the
    // opener would start and show nothing: say so instead of success.
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // An empty variable counts as unset, and either display alone is enough to go on.
    if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) {
        return fail("当前客户端没有桌面，无法打开文件夹：" + display_path(canonical.parent_path()));
    }
    // The desktop opener has no "select this file": it opens the folder.
    if (auto r = platform::open_with_system_handler(display_path(canonical.parent_path())); !r) {
        // Names the folder in the message so that the user can still open it by hand.
        return fail("定位素材文件失败：" + r.error() + "。请手动打开：" + display_path(canonical.parent_path()));
    }
    return {};
}

}  // namespace tarvo::sucai
