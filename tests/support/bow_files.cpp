/*
 * Builds binary vocabulary files in memory and moves bytes between strings and disk. The fields of
 * a VocabularyFile pass through the little-endian put helpers, which append to one string, and
 * writeFile stores that string unchanged. The small tree and its single descriptors come from the
 * same block table, so a test's expected descriptors match those in the file.
 */
#include "support/bow_files.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mirtal_test {

namespace {

// Shifting emits the lowest byte first whatever the host's byte order: 0x0102 in 4 bytes becomes
// 02 01 00 00.
void putLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void putInt32(std::string& out, int32_t v) { putLE(out, static_cast<uint32_t>(v), 4); }

void putDouble(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof(bits));
  putLE(out, bits, 8);
}

const uint64_t kFull = ~0ull;
const uint64_t kLowHalf = 0x00000000ffffffffull;
const uint64_t kHighHalf = 0xffffffff00000000ull;

Blocks smallTreeBlocks(int node) {
  switch (node) {
    case kA: return {kFull, 0, 0, 0};
    case kB: return {0, kFull, 0, 0};
    case kA1: return {kFull, 0, kFull, 0};
    case kA2: return {kFull, 0, 0, kFull};
    case kA1a: return {kFull, 0, kFull, kLowHalf};
    case kA1b: return {kFull, 0, kFull, kHighHalf};
  }
  // Any other number, including the root's 0, gets an all-zero descriptor.
  return {0, 0, 0, 0};
}

}  // namespace

std::string scratchPath(const std::string& name) {
  // The static instance below creates the folder on the first call, shares it between later calls
  // and removes it at normal exit.
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::string pattern = (std::filesystem::temp_directory_path() / "mirtal_bow_XXXXXX").string();
      // If mkdtemp fails, the system's temporary folder itself is used, which is why the
      // destructor compares paths before deleting.
      path = ::mkdtemp(&pattern[0]) ? std::filesystem::path(pattern) : std::filesystem::temp_directory_path();
    }
    ~Folder() {
      std::error_code ec;
      if (path != std::filesystem::temp_directory_path()) std::filesystem::remove_all(path, ec);
    }
  };
  static Folder folder;
  return (folder.path / name).string();
}

BoW::FBrief::TDescriptor fromBlocks(const Blocks& b) {
  BoW::FBrief::TDescriptor d(256);
  // Bit 70, for example, is bit 6 of block 1.
  for (size_t i = 0; i < 256; ++i) d[i] = (b[i / 64] >> (i % 64)) & 1u;
  return d;
}

std::string VocabularyFile::bytes() const {
  std::string out;
  putInt32(out, k);
  putInt32(out, L);
  putInt32(out, scoring);
  putInt32(out, weighting);
  // An override of 0 counts as set, so a header can claim no nodes while the records still follow.
  putInt32(out, static_cast<int32_t>(n_nodes_override >= 0 ? n_nodes_override : static_cast<int64_t>(nodes.size())));
  putInt32(out, static_cast<int32_t>(n_words_override >= 0 ? n_words_override : static_cast<int64_t>(words.size())));
  for (const NodeRec& n : nodes) {
    putInt32(out, n.id);
    putInt32(out, n.parent);
    putDouble(out, n.weight);
    for (uint64_t b : n.descriptor) putLE(out, b, 8);
  }
  for (const WordRec& w : words) {
    putInt32(out, w.node);
    putInt32(out, w.word);
  }
  return out;
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

VocabularyFile smallTree() {
  VocabularyFile v;
  v.k = 2;
  v.L = 3;
  v.nodes = {
      {kA, 0, 0.0, smallTreeBlocks(kA)},       {kB, 0, 0.5, smallTreeBlocks(kB)},
      {kA1, kA, 0.0, smallTreeBlocks(kA1)},    {kA2, kA, 1.0, smallTreeBlocks(kA2)},
      {kA1a, kA1, 2.0, smallTreeBlocks(kA1a)}, {kA1b, kA1, 0.0, smallTreeBlocks(kA1b)},
  };
  // Words are numbered in this order, not by node id, so B, node 2, comes before A2, node 4.
  v.words = {{kB, 0}, {kA2, 1}, {kA1a, 2}, {kA1b, 3}};
  return v;
}

BoW::FBrief::TDescriptor smallTreeDescriptor(int node) { return fromBlocks(smallTreeBlocks(node)); }

}  // namespace mirtal_test
