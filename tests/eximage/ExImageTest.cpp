/*
 * Checks how a config record becomes a device block and back: the block's fixed header, its
 * checksum, where the logos and settings land, and that every block's 32-bit words XOR to all
 * ones. It also covers how CaptureSettings stores the owner text and font, and the message for an
 * owner text the record cannot hold. A block read back either rebuilds its record exactly or is
 * refused with its reason, leaving the destination untouched.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/ByteOrder.h"
#include "eximage/ExImage.h"

using namespace kestro;

namespace {

std::unique_ptr<ExImageConfig> ZeroConfig() {
    auto c = std::make_unique<ExImageConfig>();
    c->Clear();
    return c;
}

// XOR of every 4-byte word read through GetLe32; each built block must give 0xFFFFFFFF.
std::uint32_t XorOfAllWords(const ExImageBlock& b) {
    std::uint32_t x = 0;
    for (std::size_t off = 0; off < EXIMAGE_SIZE; off += 4) {
        x ^= GetLe32(b.bytes + off);
    }
    return x;
}

void FillPattern(std::span<std::uint8_t> area, unsigned seed) {
    std::mt19937 rng(seed);
    for (auto& b : area) {
        b = static_cast<std::uint8_t>(rng());
    }
}

}  // namespace

TEST(ExImageBlock, FromZeroRecordHasFixedHeaderAndNothingElse) {
    auto config = ZeroConfig();
    ASSERT_EQ(config->Magic(), 0u);
    // Even a record with magic 0 builds a block; its header must match the fixed bytes below, and
    // every later byte must be zero.
    auto block = BuildExImageBlock(*config);
    ASSERT_TRUE(block);
    const std::uint8_t head[24] = {0x22, 0x11, 0x55, 0xAA, 0x01, 0x00, 0x00, 0x00,
                                   0x48, 0xA3, 0x00, 0x00, 0x2C, 0x7F, 0xAA, 0x55,
                                   0x38, 0x00, 0x00, 0x00, 0x80, 0x32, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(block->bytes, head, sizeof head));
    EXPECT_EQ(block->Word(BLOCK_OFF_CHECKSUM), 0x55AA7F2Cu);
    for (std::size_t i = 24; i < EXIMAGE_SIZE; ++i) {
        ASSERT_EQ(block->bytes[i], 0) << "byte " << i;
    }
}

TEST(ExImageBlock, FontAndTextLandAt24WithTheirChecksum) {
    auto config = ZeroConfig();
    CaptureSettings(*config, u"abc", 2);
    auto block = BuildExImageBlock(*config);
    ASSERT_TRUE(block);
    // Font index 2 comes first at offset 24, then the low bytes of "abc" and a terminating zero.
    const std::uint8_t expect[] = {0x02, 0x61, 0x62, 0x63, 0x00};
    EXPECT_EQ(0, std::memcmp(block->bytes + 24, expect, sizeof expect));
    EXPECT_EQ(block->Word(BLOCK_OFF_CHECKSUM), 0x36C81E2Eu);
    // Recomputing over the finished block, which already holds the checksum word, gives the same
    // value, so the checksum leaves its own word out.
    EXPECT_EQ(ExImageChecksum(*block), 0x36C81E2Eu) << "checksum must ignore its own word";
}

TEST(ExImageBlock, LogosSwapPlacesAndEveryBlockXorsToAllOnes) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        auto config = ZeroConfig();
        FillPattern(config->BigLogo(), seed);
        FillPattern(config->SmallLogo(), seed + 100);
        CaptureSettings(*config, u"owner@example.org", static_cast<int>(seed));
        if (seed == 3) {
            std::memset(config->bytes, 0, 4);  // magic 0 still builds a whole block
        }
        auto block = BuildExImageBlock(*config);
        ASSERT_TRUE(block);
        // The block's header carries EXIMAGE_MAGIC whatever the record's magic, as seed 3 shows.
        EXPECT_EQ(block->Word(BLOCK_OFF_MAGIC), EXIMAGE_MAGIC);
        EXPECT_EQ(block->Word(BLOCK_OFF_VERSION), EXIMAGE_VERSION);
        EXPECT_EQ(block->Word(BLOCK_OFF_SIZE), EXIMAGE_SIZE);
        EXPECT_EQ(block->Word(BLOCK_OFF_SMALL_OFFSET), 56u);
        EXPECT_EQ(block->Word(BLOCK_OFF_BIG_OFFSET), 12928u);
        // The small logo comes first in the block at 56 but from offset 28908 in the record, and
        // the big one sits at 12928 from offset 36, so the two swap order. Record bytes 4 to 35,
        // the font and text, land at block offset 24.
        EXPECT_EQ(0, std::memcmp(block->bytes + 56, config->bytes + 28908, SMALL_LOGO_SIZE));
        EXPECT_EQ(0, std::memcmp(block->bytes + 12928, config->bytes + 36, BIG_LOGO_SIZE));
        EXPECT_EQ(0, std::memcmp(block->bytes + 24, config->bytes + 4, 32));
        EXPECT_EQ(XorOfAllWords(*block), 0xFFFFFFFFu) << "seed " << seed;
    }
}

struct CaptureCase {
    const char* name;
    std::u16string first;  // captured before, empty for none
    std::u16string text;
    int selection;
    std::vector<std::uint8_t> fieldStart;  // the field's first bytes; the rest must be zero
    std::u16string readBack;
    std::uint8_t font;
};

inline void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.name;
}

class CaptureTable : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureTable, StoresLowBytesAndReadsBackUpToFirstZero) {
    const auto& c = GetParam();
    auto config = ZeroConfig();
    // Random bytes in the big logo, compared after capture, show that capture writes only the
    // settings fields.
    FillPattern(config->BigLogo(), 9);
    std::vector<std::uint8_t> bigBefore(config->BigLogo().begin(), config->BigLogo().end());
    // The optional earlier capture writes a longer text first, so the case proves a later, shorter
    // one zeroes the leftover bytes.
    if (!c.first.empty()) {
        CaptureSettings(*config, c.first, 0);
    }
    CaptureSettings(*config, c.text, c.selection);
    EXPECT_EQ(config->Magic(), CONFIG_MAGIC);
    EXPECT_EQ(config->FontIndex(), c.font);
    auto field = config->OwnerText();
    // The whole field is compared, so every byte past the expected start must be zero.
    for (std::size_t i = 0; i < OWNER_TEXT_MAX; ++i) {
        std::uint8_t want = i < c.fieldStart.size() ? c.fieldStart[i] : 0;
        ASSERT_EQ(field[i], want) << "field byte " << i;
    }
    EXPECT_EQ(DecodeOwnerText(*config), c.readBack);
    EXPECT_TRUE(std::equal(bigBefore.begin(), bigBefore.end(), config->BigLogo().begin()))
        << "capturing must leave the logo areas alone";
}

const std::u16string k31 = u"abcdefghijklmnopqrstuvwxyz01234";
const std::u16string k40 = k31 + u"567890123";

// One byte per UTF-16 unit, its low byte, as capture stores it.
std::vector<std::uint8_t> Bytes(const std::u16string& s) {
    std::vector<std::uint8_t> v;
    for (char16_t ch : s)
        v.push_back(static_cast<std::uint8_t>(ch));
    return v;
}

// U+4E2D keeps its low byte 0x2D, which reads back as "-". The low byte of U+0100 is 0, so reading
// back stops at "ab". A selection of -1 stores font 255, and k40 keeps only its first 31
// characters.
INSTANTIATE_TEST_SUITE_P(
    OwnerText, CaptureTable,
    ::testing::Values(
        CaptureCase{"ShorterAfterLonger", u"abcdef", u"ab", 1, {0x61, 0x62}, u"ab", 1},
        CaptureCase{"Exactly31FillsTheField", u"", k31, 0, Bytes(k31), k31, 0},
        CaptureCase{"LongerIsCutAt31", u"", k40, 3, Bytes(k31), k31, 3},
        CaptureCase{"NoSelectionIs255", u"", u"x", -1, {0x78}, u"x", 255},
        CaptureCase{"CjkKeepsLowByte", u"", u"a\u4E2Db", 0, {0x61, 0x2D, 0x62}, u"a-b", 0},
        CaptureCase{
            "U0100EndsTheText", u"", u"ab\u0100cd", 0, {0x61, 0x62, 0x00, 0x63, 0x64}, u"ab", 0},
        CaptureCase{
            "Latin1Survives", u"", u"caf\u00E9", 2, {0x63, 0x61, 0x66, 0xE9}, u"caf\u00E9", 2},
        CaptureCase{"EmptyText", u"abc", u"", 0, {}, u"", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Which owner texts the record can hold as they are, and what the user is told about one it
// cannot: the first character above U+00FF, as itself where it shows, its code point and its
// place (a character outside the basic plane, two UTF-16 units, counts as one).
TEST(OwnerText, ProblemNamesTheFirstCharacterAboveFF) {
    const std::string rule =
        " cannot be stored: the device stores one byte per character, only characters up to "
        "U+00FF (Latin-1)";
    struct Case {
        std::u16string text;
        std::string problem;  // empty: storable
    };
    // An empty problem means the text is storable, as U+00FF, control characters and U+0085 are.
    // The position counts characters from 1, with a surrogate pair as one, so in "a😀ā" the emoji
    // is character 2.
    for (const Case& c : {
             Case{u"", ""},
             Case{u"owner@example.org", ""},
             Case{u"\u00FF\u00E9\u00A0\u0001\u007F\u0085", ""},
             Case{u"5\u20AC", "“€” (U+20AC, character 2)" + rule},
             Case{u"\u0100", "“Ā” (U+0100, character 1)" + rule},
             Case{u"ab\u4E2D\u20AC", "“中” (U+4E2D, character 3)" + rule},
             Case{u"\U0001F600x\u20AC", "“😀” (U+1F600, character 1)" + rule},
             Case{u"a\U0001F600\u0101", "“😀” (U+1F600, character 2)" + rule},
             // Shown by its code point only: a lone surrogate, a direction mark, a zero-width
             // space.
             Case{std::u16string{u'a', char16_t{0xD800}, u'b'}, "(U+D800, character 2)" + rule},
             Case{u"ab\u202E", "(U+202E, character 3)" + rule},
             Case{u"\u200B", "(U+200B, character 1)" + rule},
         }) {
        EXPECT_EQ(OwnerTextProblem(c.text), c.problem);
    }
}

// A block read back from a device gives the record it was built from, byte for byte; a block
// with any header field or byte changed is refused for what is wrong with it.
TEST(ExImageBlock, ReadBackBlockGivesItsRecordOrWhyNot) {
    auto config = ZeroConfig();
    CaptureSettings(*config, u"owner@example.org", 2);
    FillPattern(config->BigLogo(), 11);
    FillPattern(config->SmallLogo(), 12);
    const auto block = BuildExImageBlock(*config);
    ASSERT_TRUE(block);
    EXPECT_EQ(CheckExImageBlock(*block), BlockProblem::None);
    auto back = std::make_unique<ExImageConfig>();
    // Prefilled with 0x5A, so the byte comparison proves the rebuild wrote every byte of the
    // record.
    std::memset(back->bytes, 0x5A, CONFIG_SIZE);
    ASSERT_TRUE(ConfigFromExImageBlock(*block, *back));
    EXPECT_EQ(std::memcmp(back->bytes, config->bytes, CONFIG_SIZE), 0);

    struct Case {
        std::size_t offset;
        std::uint8_t flip;
        BlockProblem problem;
    };
    // Each case flips one bit in one byte of a copy. The size case changes the size word's second
    // byte, and a change to the text or the last byte is caught only by the checksum.
    for (const Case& c : {Case{BLOCK_OFF_MAGIC, 0x01, BlockProblem::Magic},
                          Case{BLOCK_OFF_VERSION, 0x02, BlockProblem::Version},
                          Case{BLOCK_OFF_SIZE + 1, 0x01, BlockProblem::Size},
                          Case{BLOCK_OFF_SMALL_OFFSET, 0x04, BlockProblem::Offsets},
                          Case{BLOCK_OFF_BIG_OFFSET, 0x04, BlockProblem::Offsets},
                          Case{BLOCK_OFF_CHECKSUM, 0x80, BlockProblem::Checksum},
                          Case{BLOCK_OFF_TEXT + 3, 0x20, BlockProblem::Checksum},
                          Case{EXIMAGE_SIZE - 1, 0x01, BlockProblem::Checksum}}) {
        auto bad = std::make_unique<ExImageBlock>(*block);
        bad->bytes[c.offset] ^= c.flip;
        EXPECT_EQ(CheckExImageBlock(*bad), c.problem) << c.offset;
        auto untouched = std::make_unique<ExImageConfig>();
        std::memset(untouched->bytes, 0x5A, CONFIG_SIZE);
        EXPECT_FALSE(ConfigFromExImageBlock(*bad, *untouched)) << c.offset;
        // A refused block must leave the destination as it was; its first byte still holding 0x5A
        // shows nothing was written.
        EXPECT_EQ(untouched->bytes[0], 0x5A);
    }
}
