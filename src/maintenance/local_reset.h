#pragma once
// The settings screen's reset of chosen local data: downloaded and local
// template libraries, key-subtitle presets, the online preset cache, the
// installed runtimes and the layout templates.

#include <string>

#include "app/result.h"

namespace tarvo {

// Field order is the order of removal and of the labels in the answer.
struct LocalDataResetOptions {
    bool hot_templates = false;
    bool local_hot_templates = false;
    bool video_templates = false;
    bool local_video_templates = false;
    bool subtitle_presets = false;
    bool presets = false;
    bool python_runtime = false;
    bool ffmpeg_runtime = false;
    bool layout_templates = false;
};

// Removes the chosen folders in field order and rebuilds the data root (and
// the empty preset cache when it was chosen). Answers "已重置：<labels>。" or
// "没有发现需要重置的本地数据。"; the first failure ends it with its text.
Result<std::string> reset_local_data(const LocalDataResetOptions& options);

}  // namespace tarvo
