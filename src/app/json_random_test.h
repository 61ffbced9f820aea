#pragma once
// Random JSON documents for the round-trip tests of the parser, the writer
// and the packed form: containers at the top, scalars only further down than
// five levels, and the values that trip a codec (both ends of the integer
// ranges, subnormals, negative zero, escapes, NUL, multi-byte text).

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

#include "app/json.h"

namespace tarvo::json::testing_json {

struct RandomJsonKinds {
    bool non_finite = false;  // NaNs and infinities among the reals
    bool few_keys = false;    // keys from a short list, so that most are met again
};

class RandomJson {
public:
    explicit RandomJson(std::uint64_t seed, RandomJsonKinds kinds = {}) : rng_(seed), kinds_(kinds) {}

    Value value(int depth) {
        const int pick = depth == 0  ? static_cast<int>(6 + rng_() % 2)
                         : depth > 5 ? static_cast<int>(rng_() % 6)
                                     : static_cast<int>(rng_() % 8);
        switch (pick) {
            case 0: return nullptr;
            case 1: return rng_() % 2 == 0;
            case 2: return integer();
            case 3: return real();
            case 4:
            case 5: return Value(string());
            case 6: {
                Array a;
                for (std::size_t n = rng_() % 6; n > 0; --n) a.push_back(value(depth + 1));
                return a;
            }
            default: {
                Object o;
                for (std::size_t n = rng_() % 6; n > 0; --n) o[key()] = value(depth + 1);
                return o;
            }
        }
    }

private:
    Value integer() {
        constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
        constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
        switch (rng_() % 7) {
            case 0: return kMin;
            case 1: return kMax;
            case 2: return std::numeric_limits<std::uint64_t>::max();
            case 3: return static_cast<std::uint64_t>(kMax) - 1 + rng_() % 3;  // either side of the signed end
            case 4: return static_cast<std::uint64_t>(kMax) + 1 + rng_() % 1000;
            case 5: return std::uint64_t{rng_() % 300};
            default: return static_cast<std::int64_t>(rng_()) >> (rng_() % 64);
        }
    }

    Value real() {
        constexpr double kSpecial[] = {0.1,  1e300, 5e-324, -0.0, 0.0, 1e16, 1e-7, -2.5,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN()};
        const std::size_t specials = kinds_.non_finite ? std::size(kSpecial) : std::size(kSpecial) - 3;
        if (rng_() % 3 == 0) return kSpecial[rng_() % specials];
        double d;
        do {
            d = std::bit_cast<double>(rng_());
        } while (!kinds_.non_finite && !std::isfinite(d));
        return d;
    }

    std::string string() {
        static constexpr std::string_view kPieces[] = {
            "a", "Z", "\"", "\\", "/", "\n", "\t", std::string_view("\x00", 1), "\x1f", "\x7f",
            "\xe4\xb8\xad\xe6\x96\x87", "\xc3\xa9", "\xf0\x9f\x8e\xac", " ", "track", "0",
        };
        std::string s;
        for (std::size_t n = rng_() % 12; n > 0; --n) s += kPieces[rng_() % std::size(kPieces)];
        return s;
    }

    std::string key() {
        static constexpr std::string_view kKeys[] = {"id", "start", "duration", "", "中文", "a\"b", "segments"};
        return kinds_.few_keys ? std::string(kKeys[rng_() % std::size(kKeys)]) : string();
    }

    std::mt19937_64 rng_;
    RandomJsonKinds kinds_;
};

}  // namespace tarvo::json::testing_json
