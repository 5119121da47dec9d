// Copying rows between two images with their own strides, the large ones
// shared out among threads: every row arrives whole, in its place, and the
// destination's bytes beyond each row stay as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framebuffer/polling_engine.h"

namespace {

struct CopyCase {
    const char *name;
    int row_bytes, rows, src_bpl, dst_bpl;
    bool split;  // large enough to be shared out among threads
};

void PrintTo(const CopyCase &k, std::ostream *os) { *os << k.name; }

std::string case_name(const testing::TestParamInfo<CopyCase> &i) { return i.param.name; }

class CopyRows : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyRows, EveryRowArrivesAndNothingBeyondIt) {
    const CopyCase &k = GetParam();
    std::vector<unsigned char> src(static_cast<size_t>(k.src_bpl) * k.rows);
    for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<unsigned char>(i * 131 + i / 4099);
    const unsigned char kUntouched = 0xa5;
    std::vector<unsigned char> dst(static_cast<size_t>(k.dst_bpl) * k.rows + 64, kUntouched);

    if (k.split && copy_rows_bands(static_cast<size_t>(k.row_bytes), k.rows) < 2)
        GTEST_SKIP() << "one core: nothing to share out";
    copy_rows(reinterpret_cast<char *>(dst.data()), k.dst_bpl, reinterpret_cast<const char *>(src.data()),
              k.src_bpl, static_cast<size_t>(k.row_bytes), k.rows);

    for (int r = 0; r < k.rows; r++) {
        const unsigned char *d = &dst[static_cast<size_t>(r) * k.dst_bpl];
        const unsigned char *s = &src[static_cast<size_t>(r) * k.src_bpl];
        for (int b = 0; b < k.row_bytes; b++)
            ASSERT_EQ(d[b], s[b]) << "row " << r << " byte " << b;
        for (int b = k.row_bytes; b < k.dst_bpl; b++)
            ASSERT_EQ(d[b], kUntouched) << "row " << r << " padding byte " << b;
    }
    for (size_t i = static_cast<size_t>(k.dst_bpl) * k.rows; i < dst.size(); i++)
        ASSERT_EQ(dst[i], kUntouched) << "past the last row, byte " << i;
}

// 1080 rows do not divide into every band count; 1001 divides into none.
const CopyCase kCases[] = {
    {"small_packed", 64, 10, 64, 64, false},
    {"small_strided", 60, 10, 80, 72, false},
    {"one_row", 7680, 1, 7680, 7680, false},
    {"frame_packed", 7680, 1080, 7680, 7680, true},
    {"frame_src_wider", 7680, 1001, 8192, 7680, true},
    {"frame_dst_wider", 7680, 1001, 7680, 8000, true},
};
INSTANTIATE_TEST_SUITE_P(Rows, CopyRows, testing::ValuesIn(kCases), case_name);

TEST(CopyRowsBands, SmallCopiesStayOnTheCallingThread) {
    EXPECT_EQ(copy_rows_bands(7680, 4), 1u);
    EXPECT_EQ(copy_rows_bands(1u << 22, 1), 1u);
    EXPECT_LE(copy_rows_bands(7680, 1080), 4u);
}

}  // namespace
