/*
 * Builds small archives in memory, copies their first entry to a real file through ZipEntryReader
 * and copy_zip_entry_data, and compares the reported fault with the bytes that landed on disk. One
 * helper does the whole trip: directory first, then open, next for index 0, and the copy. A table
 * covers whole copies and size mismatches; a second test covers write and CRC failures, which must
 * not count as mismatches.
 */
#include "app/zip_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "app/unique_fd.h"
#include "support/temp_data_root.h"
#include "support/zip_writer.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using testing::ZipTestEntry;

struct Copied {
    std::expected<void, ZipCopyFailure> result;
    std::string bytes;  // what reached the file
};

// Copies the first entry of the archive `bytes` into a file, as the
// unpackers do, and reads the file back.
Copied copy_first_entry(const std::string& bytes, std::optional<std::uint64_t> declared, bool writable = true) {
    const fs::path dir = testing::make_temp_dir("zip-copy");
    testing::write_text_file(dir / "a.zip", bytes);
    const UniqueFd archive(::open((dir / "a.zip").c_str(), O_RDONLY | O_CLOEXEC));
    const auto entries = read_zip_directory(archive.get());
    // The EXPECT forms are needed because gtest's fatal ASSERT macros cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(entries) << entries.error();
    // Sharing the descriptor with the directory reader is fine, since the entry reader uses pread
    // at its own position.
    ZipEntryReader reader(archive.get(), bytes.size());
    EXPECT_TRUE(reader.open());
    EXPECT_TRUE(reader.next(*entries, 0));
    const fs::path file = dir / "out";
    // Creates the file up front, so that the read-only open below finds it and the read-back works
    // even when nothing was written.
    UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    const UniqueFd out(::open(file.c_str(), (writable ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
    Copied copied{copy_zip_entry_data(reader, out.get(), declared), {}};
    copied.bytes = testing::read_text_file(file);
    return copied;
}

// Each way an entry's data can disagree with the size it is held to has its
// own fault, found before a byte past the declared size is written.
TEST(CopyZipEntryData, SaysWhyAnEntryCouldNotBeCopied) {
    // A fixed seed gives the same noise each run, and 1 MiB exceeds the 64 KiB read buffer many
    // times over.
    std::string noise(1 << 20, '\0');
    std::mt19937 random(3);
    for (char& c : noise) c = static_cast<char>(random());
    ZipTestEntry lying{"lie.bin", std::string(4096, 'y')};
    lying.declared_size = 100;
    struct Case {
        const char* name;
        ZipTestEntry entry;
        std::optional<std::uint64_t> declared;
        std::optional<ZipCopyFault> fault;  // nothing: copied whole
        std::string text;                   // the failure's text begins so
    };
    // With 1000 declared, the block that would pass 1000 is refused whole; with one byte too many
    // declared, all 1048576 bytes are written before the end shows the shortfall.
    const Case cases[] = {
        {"packed, held to its size", {"a.bin", noise}, noise.size(), std::nullopt, ""},
        {"stored, no size to hold to", {"a.bin", noise, testing::kZipStored}, std::nullopt, std::nullopt, ""},
        {"empty", {"a.bin", ""}, 0, std::nullopt, ""},
        {"more bytes than declared", {"a.bin", noise, testing::kZipStored}, 1000, ZipCopyFault::larger,
         kZipEntryLarger},
        {"fewer bytes than declared", {"a.bin", noise}, noise.size() + 1, ZipCopyFault::shorter,
         kZipEntrySizeDiffers},
        {"the decoder's own size check", lying, 100, ZipCopyFault::wrong_size,
         "invalid Zip archive: ZIP uncompressed data is wrong size"},
        {"the same check with no size to hold to", lying, std::nullopt, ZipCopyFault::wrong_size,
         "invalid Zip archive: ZIP uncompressed data is wrong size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Copied copied = copy_first_entry(testing::build_zip({c.entry}), c.declared);
        if (!c.fault) {
            ASSERT_TRUE(copied.result) << copied.result.error().text;
            EXPECT_EQ(copied.bytes, c.entry.data);
            continue;
        }
        ASSERT_FALSE(copied.result);
        const ZipCopyFailure& failure = copied.result.error();
        EXPECT_EQ(failure.fault, *c.fault);
        EXPECT_TRUE(failure.size_mismatch());
        EXPECT_TRUE(failure.text.starts_with(c.text)) << failure.text;
        EXPECT_EQ(failure.copied, copied.bytes.size());
        // Without a declared size the entry's real length is the bound, 4096 for the lying entry.
        EXPECT_LE(copied.bytes.size(), c.declared.value_or(c.entry.data.size()));
    }
}

TEST(CopyZipEntryData, ReadAndWriteFailuresAreNoSizeMismatch) {
    // Declaring 4 matches the data, so the size check passes and the write is what fails.
    const Copied unwritable = copy_first_entry(testing::build_zip({{"a.bin", "data"}}), 4, false);
    ASSERT_FALSE(unwritable.result);
    EXPECT_EQ(unwritable.result.error().fault, ZipCopyFault::write);
    EXPECT_FALSE(unwritable.result.error().size_mismatch());

    // A changed byte fails the CRC when the data ends.
    std::string bytes = testing::build_zip({{"a.txt", std::string(600'000, 'q'), testing::kZipStored}});
    // Skips the 30-byte fixed local header and the 5-byte name; flipping a bit leaves the length
    // at 600000, so the size checks have nothing to report.
    bytes[30 + 5 + 400'000] ^= 0x01;
    const Copied damaged = copy_first_entry(bytes, 600'000);
    ASSERT_FALSE(damaged.result);
    EXPECT_EQ(damaged.result.error().fault, ZipCopyFault::read);
    EXPECT_FALSE(damaged.result.error().size_mismatch());
    EXPECT_TRUE(damaged.result.error().text.starts_with("invalid Zip archive: ")) << damaged.result.error().text;
}

}  // namespace
}  // namespace tarvo
