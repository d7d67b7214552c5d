// Checks the vector file written by the build of the other word size (its
// path in TESSADON_WIRE32_PEER_VECTORS) against this build: the same bytes
// for every vector, and bytes that decode to the same values here.
// scripts/test-armhf runs this in both directions; a plain single-build run
// has no peer file and skips.
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "peer_vectors.h"
#include "wire32_support.h"

namespace wire32 {
namespace {

constexpr char kPeerEnv[] = "TESSADON_WIRE32_PEER_VECTORS";

struct Peer {
  bool configured = false;
  bool loaded = false;
  std::string error;
  VectorFile file;
};

const Peer& LoadPeer() {
  static const Peer peer = [] {
    Peer p;
    const char* path = std::getenv(kPeerEnv);
    if (path == nullptr || *path == '\0') return p;
    p.configured = true;
    p.loaded = ReadVectorFile(path, &p.file, &p.error);
    if (!p.loaded) {
      p.error += " (the other build's wire32_write_vectors should have written it; "
                 "scripts/test-armhf runs both builds)";
    }
    return p;
  }();
  return peer;
}

// Where two long byte strings first differ, instead of megabytes of hex.
std::string FirstDifference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  auto around = [i](const std::string& s) {
    return ToHex(s.substr(i < 8 ? 0 : i - 8, 24));
  };
  return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) +
         ", first difference at offset " + std::to_string(i) + ": [" + around(a) +
         "] vs [" + around(b) + "]";
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const Peer& peer = LoadPeer();
    if (!peer.configured) {
      GTEST_SKIP() << kPeerEnv << " is not set: no vectors from a build of the other "
                   << "word size to check (scripts/test-armhf provides them)";
    }
    ASSERT_TRUE(peer.loaded) << peer.error;
  }
  const VectorFile& file() const { return LoadPeer().file; }
};

TEST_F(PeerTest, FileComesFromTheOtherWordSize) {
  EXPECT_TRUE(file().writer_bits == 32 || file().writer_bits == 64) << file().writer_bits;
  EXPECT_NE(file().writer_bits, WordBits())
      << "the peer file was written by a " << file().writer_bits << "-bit "
      << file().writer_machine << " build, the same word size as this one";
}

TEST_F(PeerTest, FileHoldsTheSameVectorsInTheSameOrder) {
  std::vector<std::string> ours, theirs;
  for (const PeerVector& v : PeerVectors()) ours.push_back(v.name);
  for (const auto& record : file().records) theirs.push_back(record.first);
  EXPECT_EQ(theirs, ours);
}

class PeerVectorTest : public PeerTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PeerVectorTest, SameBytesAndValues) {
  const PeerVector& v = PeerVectors()[GetParam()];
  const std::string* peer_bytes = nullptr;
  for (const auto& record : file().records) {
    if (record.first == v.name) peer_bytes = &record.second;
  }
  ASSERT_NE(peer_bytes, nullptr) << "no vector " << v.name << " in the peer file";

  std::string ours;
  ASSERT_TRUE(v.message->SerializeToString(&ours));
  EXPECT_TRUE(*peer_bytes == ours) << FirstDifference(*peer_bytes, ours);

  // Decoded here, the other build's bytes hold exactly the values built here,
  // and encode back to the same bytes (unknown fields included).
  std::unique_ptr<google::protobuf::MessageLite> decoded(v.message->New());
  ASSERT_TRUE(decoded->ParseFromString(*peer_bytes));
  EXPECT_EQ(v.describe(*decoded), v.describe(*v.message));
  EXPECT_EQ(decoded->ByteSizeLong(), peer_bytes->size());
  std::string again;
  ASSERT_TRUE(decoded->SerializeToString(&again));
  EXPECT_TRUE(again == *peer_bytes) << FirstDifference(again, *peer_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, PeerVectorTest, ::testing::Range<std::size_t>(0, PeerVectors().size()),
    [](const ::testing::TestParamInfo<std::size_t>& info) {
      return PeerVectors()[info.param].name;
    });

// The file format itself, within one build: what is written reads back whole,
// and a cut-off file is refused rather than checked in part.
TEST(VectorFile, RoundTripsAndRefusesATruncatedFile) {
  // A name of this process's own: runs of other trees share the folder.
  const std::string path =
      ::testing::TempDir() + "wire32_vectors_self." + std::to_string(::getpid()) + ".bin";
  std::string error;
  ASSERT_TRUE(WriteVectorFile(path, &error)) << error;
  VectorFile file;
  ASSERT_TRUE(ReadVectorFile(path, &file, &error)) << error;
  EXPECT_EQ(file.writer_bits, WordBits());
  EXPECT_EQ(file.writer_machine, MachineName());
  ASSERT_EQ(file.records.size(), PeerVectors().size());
  for (std::size_t i = 0; i < file.records.size(); ++i) {
    std::string bytes;
    ASSERT_TRUE(PeerVectors()[i].message->SerializeToString(&bytes));
    EXPECT_EQ(file.records[i].first, PeerVectors()[i].name);
    EXPECT_TRUE(file.records[i].second == bytes) << PeerVectors()[i].name;
  }

  std::string whole;
  {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) whole.append(buf, n);
    std::fclose(f);
  }
  for (std::size_t cut : {whole.size() - 1, whole.size() / 2, std::size_t{10}}) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(whole.data(), 1, cut, f);
    std::fclose(f);
    VectorFile partial;
    EXPECT_FALSE(ReadVectorFile(path, &partial, &error)) << "cut at " << cut;
  }
  std::remove(path.c_str());
  EXPECT_FALSE(ReadVectorFile(path, &file, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

}  // namespace
}  // namespace wire32
