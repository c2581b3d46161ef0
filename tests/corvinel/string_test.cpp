// os::String: the operations the text decoders lean on.
#include <gtest/gtest.h>

#include <map>

#include "os/string.h"

// Checks searching, slicing, appending and ordering of os::String on short literals, including
// out-of-range starts and counts.
TEST(String, FindSubstrAndCompare) {
    os::String s("c #FFFFFF s None");
    EXPECT_EQ(s.find(os::String("None"), 0), 12);
    // The only 'c' is at index 0, so starting at 1 must miss, and a miss is -1.
    EXPECT_EQ(s.find(os::String("c"), 1), -1);
    EXPECT_EQ(s.find(os::String(""), 3), 3);
    EXPECT_EQ(s.find(os::String("None"), 13), -1);
    EXPECT_TRUE(s.substr(2, 7) == "#FFFFFF");
    // Four characters remain from index 12, so the count of 99 is clamped.
    EXPECT_TRUE(s.substr(12, 99) == "None");
    EXPECT_TRUE(s.substr(99, 3) == "") << "a start past the end yields an empty string";
    os::String t;
    t += 'a';
    t += 'b';
    EXPECT_TRUE(t == "ab");
    EXPECT_EQ(t.size(), 2u);
    EXPECT_EQ(t[1], 'b');
    t = "zz";
    EXPECT_STREQ(t.c_str(), "zz");
    EXPECT_TRUE(os::String("a") < os::String("b"));
    EXPECT_FALSE(os::String("b") < os::String("a"));
    EXPECT_FALSE(os::String("a") < os::String("a"));
}

TEST(String, OrdersMapKeysIncludingEmbeddedBytes) {
    std::map<os::String, int> m;
    m[os::String("ab")] = 1;
    m[os::String("a")] = 2;
    m[os::String("\x80")] = 3;
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m[os::String("a")], 2);
    // "a" leads only if a prefix sorts before "ab" and bytes compare unsigned; as a signed char,
    // 0x80 is -128 and would come first.
    EXPECT_EQ(m.begin()->second, 2);
}
