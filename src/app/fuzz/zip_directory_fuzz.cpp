// Fuzz target of the ZIP central-directory reader that every package import
// goes through before libarchive opens the archive (libFuzzer's entry point;
// replayed over the corpus by the normal build).

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/text.h"
#include "app/zip_directory.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a descriptor and reads it with pread, as it reads an
    // archive on disk.
    const int fd = memfd_create("zip-fuzz", MFD_CLOEXEC);
    check(fd >= 0);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        check(n > 0);
        done += static_cast<std::size_t>(n);
    }
    const auto entries = tarvo::read_zip_directory(fd);
    close(fd);
    if (!entries) {
        const auto& e = entries.error();
        check(e.starts_with("invalid Zip archive: ") || e.starts_with("unsupported Zip archive: "));
        return 0;
    }
    // In file order, each name without the UTF-8 flag decoded into UTF-8 (a
    // flagged one is taken as it is: the entry-name rules judge it), the
    // checks of sizes and kinds answering without a fault.
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const auto& entry = (*entries)[i];
        if (i > 0) check((*entries)[i - 1].local_header_offset <= entry.local_header_offset);
        if (!entry.utf8_name()) check(tarvo::is_valid_utf8(entry.name_text()));
        if (entry.is_symlink()) check(entry.is_link_or_special());
    }
    (void)tarvo::check_zip_proportions(*entries, size);
    return 0;
}

extern "C" const char* const* tarvo_fuzz_tokens() {
    static const char* const tokens[] = {"PK\x01\x02", "PK\x03\x04", "PK\x05\x06", "PK\x06\x06", "PK\x06\x07",
                                         "\xff\xff\xff\xff", "\xff\xff", "\x01", nullptr};
    return tokens;
}
