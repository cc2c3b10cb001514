// Identifiers: FNV-1a and its chaining, the identifier text form, SHA-1
// against standard digests, and the two UUID forms.
#include <gtest/gtest.h>

#include <string.h>

#include <set>
#include <string>

#include "ormex_internal.h"

namespace {

// Checks the hashing and identifier helpers against fixed vectors and against each other. hex()
// and id_of() turn raw results into text, so a failed comparison prints readable digits, and
// expect_uuid_shape() holds the layout rules that the version 4 and version 5 tests share. The
// tests also pin down the edges: null and empty input, buffer bounds, the last error code after a
// success or a failure, and the result when memory runs out.
std::string hex(const unsigned char *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Goes through the internal functions, which gives the ObjectIdForPath test a second route to the
// same identifier.
std::string id_of(const std::string &s) {
    char out[17];
    id_hex(fnv1a64(s.data(), s.size(), FNV_BASIS), out);
    return out;
}

TEST(Fnv, KnownValuesAndEmptyInput) {
    EXPECT_EQ(fnv1a64("", 0, FNV_BASIS), FNV_BASIS);
    // With length 0 the pointer is not read, and the starting value comes back unchanged.
    EXPECT_EQ(fnv1a64(nullptr, 0, 1234), 1234u);
    EXPECT_EQ(fnv1a64("a", 1, FNV_BASIS), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(fnv1a64("foobar", 6, FNV_BASIS), 0x85944171f73967e8ULL);
    EXPECT_EQ(id_of(""), "cbf29ce484222325");
}

TEST(Fnv, ChainingEqualsHashingTheConcatenation) {
    uint64_t h = fnv1a64("ab", 2, FNV_BASIS);
    // The hash so far serves as the basis for the next piece, so a key can be hashed in parts
    // without joining them first.
    EXPECT_EQ(fnv1a64("c", 1, h), fnv1a64("abc", 3, FNV_BASIS));
    EXPECT_EQ(fnv1a64("", 0, h), h);
}

TEST(Fnv, BytesAreUnsignedAndZeroBytesCount) {
    const char with_zero[] = {'a', 0, 'b'};
    EXPECT_NE(fnv1a64(with_zero, 3, FNV_BASIS), fnv1a64("ab", 2, FNV_BASIS));
    // 0xff taken as 255, not sign-extended: one round by hand.
    uint64_t expect = (FNV_BASIS ^ 0xffu) * FNV_PRIME;
    EXPECT_EQ(fnv1a64("\xff", 1, FNV_BASIS), expect);
}

TEST(IdHex, FixedWidthLowercase) {
    // One byte more than the 16 digits and their terminator. The X in the last place shows that
    // id_hex writes 17 bytes and no more.
    char out[18];
    memset(out, 'X', sizeof out);
    id_hex(0, out);
    EXPECT_STREQ(out, "0000000000000000");
    EXPECT_EQ(out[17], 'X');
    id_hex(~0ULL, out);
    EXPECT_STREQ(out, "ffffffffffffffff");
    id_hex(0x0123456789abcdefULL, out);
    EXPECT_STREQ(out, "0123456789abcdef");
}

TEST(IdValid, Table) {
    struct {
        const char *s;
        int ok;
    } cases[] = {
        {"0123456789abcdef", 1}, {"ffffffffffffffff", 1}, {"0123456789ABCDEF", 0},
        {"0123456789abcde", 0},  {"0123456789abcdef0", 0}, {"0123456789abcdeg", 0},
        {"0", 0},                {"", 0},                  {"0123456789abcde ", 0},
    };
    for (auto &c : cases) {
        EXPECT_EQ(id_valid(c.s), c.ok) << c.s;
    }
    EXPECT_EQ(id_valid(nullptr), 0);
}

TEST(ObjectIdForPath, KeysHashedWhole) {
    EXPECT_STREQ(ormex_object_id_for_path("D:/sdcard/Music|Albums"), "b7f90b6bccd0f08b");
    EXPECT_EQ(ormex_last_code(), 0);
    EXPECT_STREQ(ormex_object_id_for_path("D:/sdcard/Music|"), "8054127b0ff9f4e3");
    EXPECT_STREQ(ormex_object_id_for_path(""), "cbf29ce484222325");
    // A null path and an empty one differ: null gives an empty text and code -1, while the empty
    // path has a valid identifier, the FNV basis itself. The next good call must set the code back
    // to 0.
    EXPECT_STREQ(ormex_object_id_for_path(nullptr), "");
    EXPECT_EQ(ormex_last_code(), -1);
    EXPECT_STREQ(ormex_object_id_for_path("D:/x|"), id_of("D:/x|").c_str());
    EXPECT_EQ(ormex_last_code(), 0);
}

TEST(Sha1, StandardDigests) {
    struct {
        size_t n;
        const char *digest;
    } cases[] = {
        {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {65, "11655326c708d70319be2610e8a57d9a5b959d3b"},
        {1000, "291e9a6c66994949b57ba5e650361e98fc36b1ba"},
    };
    // The lengths sit around the 64-byte block. Padding adds one byte and an 8-byte length, so 55
    // bytes just fill a block (55 + 1 + 8 = 64) and 56 need a second one.
    for (auto &c : cases) {
        std::string in(c.n, 'a');
        unsigned char out[20];
        sha1(in.data(), in.size(), out);
        EXPECT_EQ(hex(out, 20), c.digest) << c.n;
    }
    unsigned char out[20];
    sha1("abc", 3, out);
    EXPECT_EQ(hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    const char *two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    sha1(two, strlen(two), out);
    EXPECT_EQ(hex(out, 20), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

void expect_uuid_shape(const char *u, char version) {
    // ASSERT returns from this helper only, not from the calling test, but it keeps the indexing
    // below within a text of 36 characters.
    ASSERT_EQ(strlen(u), 36u) << u;
    for (int i = 0; i < 36; i++) {
        char c = u[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(c, '-') << u;
        } else {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
        }
    }
    EXPECT_EQ(u[14], version) << u;
    // The top two bits of this digit are the variant, binary 10, which leaves 8, 9, a or b.
    EXPECT_NE(strchr("89ab", u[19]), nullptr) << u;
}

TEST(UuidV5, UrlNamespaceVectors) {
    struct {
        const char *name;
        const char *uuid;
    } cases[] = {
        {"", "1b4db7eb-4057-5ddf-91e0-36dec72071f5"},
        {"http://www.example.com/", "fcde3c85-2270-590f-9e7c-ee003d65e0e2"},
    };
    for (auto &c : cases) {
        char out[37];
        uuid_v5_url(c.name, out);
        EXPECT_STREQ(out, c.uuid) << c.name;
        expect_uuid_shape(out, '5');
    }
    // A name longer than one SHA-1 block, even before the namespace is put in front of it.
    std::string long_name(100, 'a');
    char out[37];
    uuid_v5_url(long_name.c_str(), out);
    EXPECT_STREQ(out, "864949eb-2508-5b93-a1e7-0fe6ca888495");
}

TEST(UuidV5, WithoutMemoryWritesTheNilBody) {
    // Makes the next allocation fail. The function has no return code, so the fallback text still
    // carries version 5 and variant 8 and remains well formed.
    g_mem_fail_after = 1;
    char out[37];
    uuid_v5_url("anything", out);
    // Cleared before the check, so that the failure cannot reach later allocations.
    g_mem_fail_after = 0;
    EXPECT_STREQ(out, "00000000-0000-5000-8000-000000000000");
}

TEST(UuidV4, ShapeAndDistinctness) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; i++) {
        char out[37];
        uuid_v4(out);
        expect_uuid_shape(out, '4');
        // A repeated UUID would not enlarge the set, so 200 entries mean that no two were equal.
        seen.insert(out);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
