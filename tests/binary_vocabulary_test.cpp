// Binary vocabulary record: the byte layout it writes, reading it back, and the refusal of
// short streams and counts the stream cannot hold.
#include <cstring>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "loop-closure/BinaryVocabulary/BinaryVocabulary.h"
#include "support/bow_files.h"

namespace {

using HUXOLoop::Vocabulary;

// Takes one small vocabulary record through writing, reading back and refusal. The fixture from
// fill() is turned into bytes by serialized(), which also checks that the write succeeds. Those
// bytes are compared with a layout built separately by the test support, read into a second
// record, or cut and patched so that each case has one thing wrong. The last test covers a record
// with no tables and one whose count has no table behind it.
std::string serialized(const Vocabulary& v) {
  std::ostringstream os;
  EXPECT_TRUE(v.serialize(os));
  return os.str();
}

// The counts must equal the lengths of the two arrays. The second node has a negative weight, an
// all-ones word and a word with only the top bit set, so a sign or width error shows up in the
// bytes.
void fill(Vocabulary& v) {
  v.k = 2;
  v.L = 3;
  v.scoringType = 1;
  v.weightingType = 2;
  v.nNodes = 2;
  v.nWords = 1;
  v.nodes = new HUXOLoop::Node[2];
  v.words = new HUXOLoop::Word[1];
  v.nodes[0] = {1, 0, 0.5, {1, 2, 3, 4}};
  v.nodes[1] = {2, 1, -1.25, {~0ull, 0, 0x8000000000000000ull, 7}};
  v.words[0] = {2, 0};
}

TEST(BinaryVocabulary, SerializeWritesTheFileLayoutByteForByte) {
  Vocabulary v;
  fill(v);
  mirtal_test::VocabularyFile expected;
  expected.k = 2;
  expected.L = 3;
  expected.scoring = 1;
  expected.weighting = 2;
  expected.nodes = {{1, 0, 0.5, {1, 2, 3, 4}}, {2, 1, -1.25, {~0ull, 0, 0x8000000000000000ull, 7}}};
  expected.words = {{2, 0}};
  const std::string bytes = serialized(v);
  // A 24-byte header, two nodes of 48 bytes and one word of 8 bytes: 128 bytes.
  EXPECT_EQ(bytes.size(), 24u + 2 * 48 + 8);
  EXPECT_EQ(bytes, expected.bytes());
}

TEST(BinaryVocabulary, DeserializeReadsBackWhatSerializeWrote) {
  Vocabulary v;
  fill(v);
  // The extra text stands right behind the last record; a reader that took more than the records
  // would swallow part of it.
  std::istringstream is(serialized(v) + "tail");
  Vocabulary back;
  ASSERT_TRUE(back.deserialize(is));
  EXPECT_EQ(back.k, 2);
  EXPECT_EQ(back.L, 3);
  EXPECT_EQ(back.scoringType, 1);
  EXPECT_EQ(back.weightingType, 2);
  ASSERT_EQ(back.nNodes, 2);
  ASSERT_EQ(back.nWords, 1);
  EXPECT_EQ(std::memcmp(back.nodes, v.nodes, 2 * sizeof(HUXOLoop::Node)), 0);
  EXPECT_EQ(back.words[0].nodeId, 2);
  EXPECT_EQ(back.words[0].wordId, 0);
  std::string rest;
  is >> rest;
  EXPECT_EQ(rest, "tail");  // read only as far as the records reach
}

TEST(BinaryVocabulary, ShortStreamsAndImpossibleCountsAreRefused) {
  Vocabulary v;
  fill(v);
  const std::string good = serialized(v);
  // Overwrites the node count at offset 16 and the word count at offset 20 in a copy of the good
  // bytes. The records behind the header stay, so only the counts disagree with the stream.
  const auto header = [&](int32_t nodes, int32_t words) {
    std::string s = good;
    std::memcpy(&s[16], &nodes, 4);
    std::memcpy(&s[20], &words, 4);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // The cut at 24 + 60 bytes keeps the header, one whole node and 12 bytes of the second.
  const Case cases[] = {
      {"empty", "", "header has 0 of 24 bytes"},
      {"short header", good.substr(0, 10), "header has 10 of 24 bytes"},
      {"cut node", good.substr(0, 24 + 60), "short file: 2 node records announced, fewer present"},
      {"cut word", good.substr(0, good.size() - 1), "short file: 1 word records announced, fewer present"},
      {"negative nodes", header(-5, 1), "negative node count -5"},
      {"negative words", header(2, -1), "negative word count -1"},
      {"huge nodes", header(0x7fffffff, 1), "short file: 2147483647 node records announced, fewer present"},
      {"huge words", header(2, 0x7fffffff), "short file: 2147483647 word records announced, fewer present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream is(c.bytes);
    Vocabulary back;
    std::string error;
    EXPECT_FALSE(back.deserialize(is, &error));
    EXPECT_EQ(error, c.error);
    // Holds for "cut word" too, where both nodes are present in full: a refusal leaves no
    // half-filled tables behind.
    EXPECT_EQ(back.nNodes, 0);
    EXPECT_EQ(back.nWords, 0);
    EXPECT_EQ(back.nodes, nullptr);
    EXPECT_EQ(back.words, nullptr);
  }
}

TEST(BinaryVocabulary, EmptyRecordWritesTheHeaderOnly) {
  Vocabulary v;
  // The count form of the constructor is needed because a literal would end at its first zero
  // byte.
  EXPECT_EQ(serialized(v), std::string(24, '\0'));
  Vocabulary bad;
  bad.nNodes = 3;  // no table behind the count
  std::ostringstream os;
  EXPECT_FALSE(bad.serialize(os));
  // Brings the count back in line with the null table before the record is destroyed.
  bad.nNodes = 0;
}

}  // namespace
