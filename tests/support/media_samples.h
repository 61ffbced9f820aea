#pragma once
// The first bytes of real media files, for tests that need a file to be the
// media its name says (the package only takes media that shows its kind).

#include <string>

namespace tarvo::testing {

inline const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + "image bytes";
inline const std::string kMp4 = std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24) + "video bytes";
inline const std::string kWav = std::string("RIFF\x24\0\0\0WAVEfmt ", 16) + "audio bytes";

}  // namespace tarvo::testing
