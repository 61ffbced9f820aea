#include "app/digest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/hostile_paths.h"
#include "support/temp_data_root.h"

namespace tarvo {
namespace {

using testing::make_temp_dir;
using testing::write_text_file;

TEST(Sha256, StandardDigestsAroundThePaddingBoundaries) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Known digests of runs of 'a' of the padding-boundary lengths.
    const std::pair<std::size_t, const char*> cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    };
    for (const auto& [n, digest] : cases) EXPECT_EQ(sha256_hex(std::string(n, 'a')), digest) << n;
}

TEST(Sha256File, MatchesTheDigestOfTheBytes) {
    const auto dir = make_temp_dir("sha");
    std::string big;
    for (std::size_t i = 0; i < 65536 * 3 + 17; ++i) big.push_back(static_cast<char>(i * 31 % 251));
    for (const std::string& content : {std::string(), std::string(65536, 'x'), big}) {
        const auto path = dir / ("f" + std::to_string(content.size()));
        write_text_file(path, content);
        EXPECT_EQ(sha256_file_hex(path).value(), sha256_hex(content)) << content.size();
    }
    Sha256 incremental;
    incremental.update(big.substr(0, 1000));
    incremental.update(big.substr(1000));
    EXPECT_EQ(incremental.hex_digest(), sha256_hex(big));
}

// A digest stopped at a block boundary goes on in another object (another
// run) from its midstate alone, and gives the digest of the whole.
TEST(Sha256, MidstateAtABlockBoundaryGoesOnElsewhere) {
    std::string data;
    for (std::size_t i = 0; i < 200'000; ++i) data.push_back(static_cast<char>(i * 131 % 253));
    for (const std::size_t cut : {std::size_t{0}, std::size_t{64}, std::size_t{65536}, std::size_t{196'672}}) {
        Sha256 first;
        first.update(data.substr(0, cut / 3));
        first.update(data.substr(cut / 3, cut - cut / 3));
        const auto state = first.midstate();
        ASSERT_TRUE(state) << cut;
        EXPECT_EQ(state->length, cut);
        Sha256 second;
        second.update("bytes the restore throws away");
        ASSERT_TRUE(second.restore(*state));
        second.update(data.substr(cut));
        EXPECT_EQ(second.hex_digest(), sha256_hex(data)) << cut;
    }
    // Inside a block there is no midstate, and a state off a boundary is refused.
    Sha256 inside;
    inside.update(data.substr(0, 100));
    EXPECT_FALSE(inside.midstate());
    Sha256 kept;
    kept.update("abc");
    EXPECT_FALSE(kept.restore(Sha256Midstate{{}, 100}));
    EXPECT_EQ(kept.hex_digest(), sha256_hex("abc"));
    // Lengths past 512 MiB carry into the high word of the bit count.
    const Sha256Midstate big{{1, 2, 3, 4, 5, 6, 7, 8}, (std::uint64_t{5} << 30) + 64};
    Sha256 resumed;
    ASSERT_TRUE(resumed.restore(big));
    const auto back = resumed.midstate();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->length, big.length);
    EXPECT_EQ(back->words, big.words);
}

TEST(Sha256File, ReportsOpenAndReadFailures) {
    const auto dir = make_temp_dir("sha");
    EXPECT_EQ(sha256_file_hex(dir / "missing.zip").error(),
              "打开资源文件失败：" + (dir / "missing.zip").string() + "，文件或文件夹不存在（No such file or directory (os error 2)）");
    // A folder opens but cannot be read.
    EXPECT_EQ(sha256_file_hex(dir).error(),
              "读取资源文件失败：" + dir.string() + "，这是文件夹，不是普通文件（Is a directory (os error 21)）");
    // An uploaded archive that is a FIFO answers at once instead of waiting for a writer.
    ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0644), 0);
    Result<std::string> piped;
    ASSERT_TRUE(testing::finishes_within([&] { piped = sha256_file_hex(dir / "pipe.zip"); }));
    EXPECT_EQ(piped.error(), "读取资源文件失败：" + (dir / "pipe.zip").string() + "，拒绝读取非普通文件：" +
                                 (dir / "pipe.zip").string());
}

}  // namespace
}  // namespace tarvo
