// The upgrade chunks the client encodes itself, against the message's own
// encoding of the same fields.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "cli/device/uploader.h"
#include "common/crypto/sha256.h"
#include "gens/devmgt.pb.h"

namespace {

namespace hisi = com::quorvel::tessadon::hisi;

// A gRPC buffer may consist of several slices, so they are joined in order to get the bytes as
// they are sent.
std::string Wire(tessadon::cli::EncodedChunk* chunk) {
  grpc::ByteBuffer buffer = chunk->Release();
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string wire;
  for (const grpc::Slice& slice : slices)
    wire.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return wire;
}

TEST(UpgradeChunkEncoder, EncodesAsTheMessageDoes) {
  struct Case {
    const char* what;
    std::string name;
    bool model;
    // With chunks of 300 bytes, a file of 1000 gives 300, 300, 300 and 100. Lengths from 128 on
    // need more than one varint byte, which the 200-character name and the large chunks bring in.
    std::size_t file_bytes, chunk_bytes;
  };
  const Case cases[] = {
      {"whole chunks", "fw.bin", false, 3 * 300, 300},
      {"a short last chunk, a model", "plates.model", true, 1000, 300},
      {"lengths of two-byte varints", std::string(200, 'n'), false, 20000, 16384},
      {"an empty file", "empty", false, 0, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file(c.file_bytes, '\0');
    // Since 7 is odd, the bytes run through all 256 values, zero included, so content cut at a
    // zero byte would be noticed.
    for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>(i * 7 + 3);
    std::istringstream in(file);
    const tessadon::cli::UpgradeChunkEncoder encoder(c.name, c.model, c.chunk_bytes);
    std::size_t offset = 0;
    // The bound ends the loop even if no chunk is ever marked as the last; the longest case needs
    // four.
    for (int index = 0; index < 10; ++index) {
      tessadon::cli::EncodedChunk chunk = encoder.Read(in, index == 0);
      ASSERT_FALSE(chunk.failed);
      // At the very end of the file substr gives an empty string and does not throw, so the empty
      // file is compared as a NEW chunk without content.
      const std::string content = file.substr(offset, c.chunk_bytes);
      hisi::UpgradeRequest expected;
      expected.set_filename(c.name);
      expected.set_binarycontent(content);
      expected.set_sha256(tessadon::tools::DigestBytes(tessadon::tools::Sha256(content)));
      expected.set_fileop(index == 0 ? hisi::UpgradeRequest::NEW : hisi::UpgradeRequest::APPEND);
      expected.set_modelresource(c.model);
      EXPECT_EQ(chunk.content, content);
      EXPECT_EQ(chunk.sha256, expected.sha256());
      EXPECT_EQ(Wire(&chunk), expected.SerializeAsString()) << "chunk " << index;
      offset += content.size();
      if (chunk.last) break;
    }
    // Shows that the chunks covered the whole file and that the last one was not announced too
    // early.
    EXPECT_EQ(offset, file.size());
  }
}

}  // namespace
