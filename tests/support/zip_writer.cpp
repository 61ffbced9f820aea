/*
 * Writes ZIP archives field by field, so a test can choose sizes, names, flags and a directory
 * order that need not agree with the data. For each entry build_zip compresses the data, notes
 * where its local record begins, and writes header and body; a second pass turns those notes into
 * the central directory, and the end records close the archive. The helpers append little-endian
 * numbers or compress a whole buffer in one call, and the compressors throw when their library
 * reports failure.
 */
#include "support/zip_writer.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <fstream>
#include <stdexcept>

namespace tarvo::testing {

namespace {

// Fills a 32-bit field whose real value stands in the ZIP64 extra field or record.
constexpr std::uint32_t kAll32 = 0xFFFFFFFFu;
// The high byte of the made-by version names the system, 3 for Unix, which tells a reader that the
// external attributes carry a Unix mode.
constexpr std::uint16_t kFromUnix = 3 << 8;
constexpr std::uint16_t kVersion = 63;  // 6.3: knows every method we write
constexpr std::uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01

// Low byte first, and bits above the sixteenth are dropped: 0x1234 goes out as 34 12.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string deflate_raw(const std::string& data) {
    z_stream z{};
    // Negative window bits give a bare deflate stream without zlib's header and checksum, which is
    // the form ZIP stores.
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound makes room for the worst case, so one Z_FINISH call can end the stream.
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    // Checked after deflateEnd, so that the stream's memory is released before the throw.
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

std::string bzip2(const std::string& data) {
    // The room bzip2 asks for in a single call, 1% and 600 bytes over the input: 1000 bytes get
    // 1610.
    std::string out(data.size() + data.size() / 100 + 600, '\0');
    auto size = static_cast<unsigned>(out.size());
    if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                 static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2 failed");
    }
    out.resize(size);
    return out;
}

// The ZIP form of LZMA: a 2-byte encoder version, the 2-byte size of the
// properties, the 5 property bytes, then the raw stream with its end marker.
// The .lzma container carries the same properties and stream behind a 13-byte
// header (properties and an unknown size).
std::string lzma_zip(const std::string& data) {
    lzma_options_lzma options;
    // Unlike the other liblzma calls here, this one returns true on failure.
    if (lzma_lzma_preset(&options, 6)) throw std::runtime_error("lzma preset failed");
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &options) != LZMA_OK) throw std::runtime_error("lzma encoder failed");
    std::string alone(data.size() + data.size() / 2 + 1024, '\0');
    strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
    strm.avail_in = data.size();
    strm.next_out = reinterpret_cast<uint8_t*>(alone.data());
    strm.avail_out = alone.size();
    const lzma_ret rc = lzma_code(&strm, LZMA_FINISH);
    alone.resize(strm.total_out);
    lzma_end(&strm);
    if (rc != LZMA_STREAM_END || alone.size() < 13) throw std::runtime_error("lzma failed");
    std::string out;
    put16(out, 0x1409);  // version 9.20
    put16(out, 5);
    // Keeps the 5 property bytes and skips the 8-byte size behind them; the stream itself starts
    // at 13.
    out.append(alone, 0, 5);
    out.append(alone, 13);
    return out;
}

std::string zstd(const std::string& data) {
    std::string out(ZSTD_compressBound(data.size()), '\0');
    const std::size_t size = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
    // The return value is either a length or an error code, so it is tested before it becomes the
    // size.
    if (ZSTD_isError(size)) throw std::runtime_error("zstd failed");
    out.resize(size);
    return out;
}

std::string xz(const std::string& data) {
    std::string out(lzma_stream_buffer_bound(data.size()), '\0');
    std::size_t pos = 0;
    if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(data.data()),
                                data.size(), reinterpret_cast<uint8_t*>(out.data()), &pos,
                                out.size()) != LZMA_OK) {
        throw std::runtime_error("xz failed");
    }
    out.resize(pos);
    return out;
}

// What the directory pass needs from the local pass, held at the entry's own index. The offset is
// that of the local header, and compressed includes the 12 extra bytes of an encrypted entry.
struct Written {
    std::uint64_t offset;
    std::uint64_t compressed;
    std::uint32_t crc;
};

}  // namespace

std::string zip_compress(std::uint16_t method, const std::string& data) {
    switch (method) {
        case kZipStored: return data;
        case kZipDeflate: return deflate_raw(data);
        case kZipBzip2: return bzip2(data);
        case kZipLzma: return lzma_zip(data);
        case kZipZstd: return zstd(data);
        case kZipXz: return xz(data);
        default: throw std::runtime_error("zip_compress: unknown method " + std::to_string(method));
    }
}

std::string build_zip(const std::vector<ZipTestEntry>& entries, const ZipLayout& layout) {
    std::string out;
    std::vector<Written> written;
    written.reserve(entries.size());

    // Both headers take their flags from here, so they agree: LZMA with the UTF-8 flag gives
    // 0x0802.
    auto flags_of = [](const ZipTestEntry& e) {
        std::uint16_t flags = 0;
        if (e.encrypted) flags |= 1u << 0;
        if (e.method == kZipLzma) flags |= 1u << 1;  // the stream ends with a marker
        if (e.utf8_flag) flags |= 1u << 11;
        return flags;
    };

    for (const auto& e : entries) {
        std::string body = zip_compress(e.method, e.data);
        // Traditional ZIP encryption puts 12 bytes before the data; zeros fill that place and the
        // data itself stays unencrypted, so 5 stored bytes become a body of 17.
        if (e.encrypted) body.insert(0, 12, '\0');
        // The checksum covers the real uncompressed data even when declared_size makes the headers
        // claim another length.
        const std::uint32_t crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
        const std::uint64_t size = e.declared_size ? *e.declared_size : e.data.size();
        const std::string& name = e.local_name ? *e.local_name : e.name;
        // Must come before the header is written, while out.size() is still its offset.
        written.push_back({out.size(), body.size(), crc});

        put32(out, 0x04034b50);
        put16(out, kVersion);
        put16(out, flags_of(e));
        put16(out, e.method);
        put16(out, 0);
        put16(out, kDosDate);
        put32(out, crc);
        put32(out, layout.zip64 ? kAll32 : static_cast<std::uint32_t>(body.size()));
        put32(out, layout.zip64 ? kAll32 : static_cast<std::uint32_t>(size));
        put16(out, static_cast<std::uint32_t>(name.size()));
        put16(out, layout.zip64 ? 20 : 0);
        out += name;
        if (layout.zip64) {
            put16(out, 0x0001);
            put16(out, 16);
            put64(out, size);
            put64(out, body.size());
        }
        out += body;
    }

    const std::uint64_t cd_offset = out.size();
    for (std::size_t n = 0; n < entries.size(); ++n) {
        // Reversing touches the directory alone: with three entries, n = 0 reads index 2, and
        // written[2] still gives that entry's true offset.
        const std::size_t i = layout.reverse_directory ? entries.size() - 1 - n : n;
        const auto& e = entries[i];
        const auto& w = written[i];
        const std::uint64_t size = e.declared_size ? *e.declared_size : e.data.size();
        // The mode takes the upper half: 0100644 is 0x81A4 and becomes 0x81A40000.
        std::uint32_t external = e.unix_mode ? *e.unix_mode << 16 : 0;
        if (!e.name.empty() && e.name.back() == '/') external |= 0x10;  // DOS folder bit

        put32(out, 0x02014b50);
        put16(out, (e.unix_mode ? kFromUnix : 0) | kVersion);
        put16(out, kVersion);
        put16(out, flags_of(e));
        put16(out, e.method);
        put16(out, 0);
        put16(out, kDosDate);
        put32(out, w.crc);
        put32(out, layout.zip64 ? kAll32 : static_cast<std::uint32_t>(w.compressed));
        put32(out, layout.zip64 ? kAll32 : static_cast<std::uint32_t>(size));
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        // 28 is a 4-byte tag and length plus three 8-byte values; the local header's 20 has no
        // offset.
        put16(out, layout.zip64 ? 28 : 0);
        put16(out, 0);  // comment
        put16(out, 0);  // disk
        put16(out, 0);  // internal attributes
        put32(out, external);
        put32(out, layout.zip64 ? kAll32 : static_cast<std::uint32_t>(w.offset));
        out += e.name;
        if (layout.zip64) {
            put16(out, 0x0001);
            put16(out, 24);
            put64(out, size);
            put64(out, w.compressed);
            put64(out, w.offset);
        }
    }
    const std::uint64_t cd_size = out.size() - cd_offset;

    if (layout.zip64) {
        const std::uint64_t record_offset = out.size();
        put32(out, 0x06064b50);
        // Counts what follows this field, 2 + 2 + 4 + 4 + 4 * 8; the signature and the field
        // itself are left out.
        put64(out, 44);  // size of the rest of the record
        put16(out, kFromUnix | kVersion);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, cd_size);
        put64(out, cd_offset);
        put32(out, 0x07064b50);  // locator
        put32(out, 0);
        // Points back at the record above, since a reader starts from the end of the file and
        // meets the locator first.
        put64(out, record_offset);
        put32(out, 1);
    }
    const bool zip64 = layout.zip64;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // With ZIP64 the counts are all ones and the real ones stand in the record above; without it
    // only counts up to 65535 fit.
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
    put32(out, zip64 ? kAll32 : static_cast<std::uint32_t>(cd_size));
    put32(out, zip64 ? kAll32 : static_cast<std::uint32_t>(cd_offset));
    put16(out, static_cast<std::uint32_t>(layout.comment.size()));
    out += layout.comment;
    return out;
}

void write_zip(const std::filesystem::path& path, const std::vector<ZipTestEntry>& entries,
               const ZipLayout& layout) {
    // Built before the file is opened, so a throw for an unknown method leaves an existing file as
    // it was.
    const std::string bytes = build_zip(entries, layout);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tarvo::testing
