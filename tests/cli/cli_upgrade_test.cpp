// upgrade: chunked transfer, the device's copy, and the device's refusals.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli_harness.h"
#include "common/crypto/sha256.h"

namespace tessadon_test {
namespace {

namespace fs = std::filesystem;

// Uploads files to a simulated device through the command-line tool and compares what the device
// stored, byte for byte, with what was sent. The tests read the device's state directory directly,
// so they do not rely on the tool's own report of success. File sizes are chosen so that chunk
// counts and the point of refusal can be worked out by hand. A refusal by the device exits with 3,
// a local file that cannot be read with 1.
TEST(CliUpgrade, SeveralMiBInSmallChunksArriveByteIdentical) {
  SimDevice device;
  TempDir dir;
  // 3 MiB is 48 chunks of 64 KiB, and the 123 bytes left over need one more, hence the 49 expected
  // below.
  const std::string firmware = SomeBytes((3u << 20) + 123, 7);
  WriteFile(dir.path() / "fw.bin", firmware);
  ChildResult result = RunCliOn(device, {"--json", "upgrade", (dir.path() / "fw.bin").string(),
                                         "--name", "firmware-2.bin", "--chunk-size", "64KiB"});
  ASSERT_EQ(result.exit_code, 0) << Describe(result);
  const nlohmann::json summary = nlohmann::json::parse(result.out);
  EXPECT_EQ(summary["bytes"], firmware.size());
  EXPECT_EQ(summary["chunks"], 49);
  // The reported digest is compared with one computed here over the whole content, so it must
  // cover the full file and not just one chunk.
  EXPECT_EQ(summary["sha256"],
            tessadon::tools::ToHex(tessadon::tools::DigestBytes(tessadon::tools::Sha256(firmware))));
  EXPECT_EQ(ReadFile(device.state() / "files" / "firmware-2.bin"), firmware);

  // An exact multiple of the chunk size sends no empty APPEND at the end.
  WriteFile(dir.path() / "even.bin", firmware.substr(0, 128 * 1024));
  // 128 KiB is exactly two chunks of 64 KiB, so a third would be an empty one. Without --name the
  // file keeps its local base name on the device.
  ChildResult even = RunCliOn(device, {"--json", "upgrade", (dir.path() / "even.bin").string(),
                                       "--chunk-size", "64KiB"});
  ASSERT_EQ(even.exit_code, 0) << Describe(even);
  EXPECT_EQ(nlohmann::json::parse(even.out)["chunks"], 2);
  EXPECT_EQ(ReadFile(device.state() / "files" / "even.bin"), firmware.substr(0, 128 * 1024));

  // A model resource, named after the file, in one chunk; an empty file too.
  WriteFile(dir.path() / "plates.model", "model bytes");
  ASSERT_EQ(RunCliOn(device, {"upgrade", (dir.path() / "plates.model").string(), "--model"})
                .exit_code,
            0);
  // With --model the upload lands under models instead of files.
  EXPECT_EQ(ReadFile(device.state() / "models" / "plates.model"), "model bytes");
  WriteFile(dir.path() / "empty", "");
  ChildResult empty = RunCliOn(device, {"upgrade", (dir.path() / "empty").string()});
  ASSERT_EQ(empty.exit_code, 0) << Describe(empty);
  EXPECT_TRUE(fs::exists(device.state() / "files" / "empty"));

  // A name that is not UTF-8 is a valid file name; the JSON summary still
  // prints (the tool used to end on it).
  const std::string latin1 = "fw-\xe9t\xe9.bin";
  ChildResult named = RunCliOn(device, {"--json", "upgrade", (dir.path() / "empty").string(),
                                        "--name", latin1});
  // The byte 0xE9 followed by 't' is not valid UTF-8, and nlohmann's dump throws on such a string
  // by default.
  ASSERT_EQ(named.exit_code, 0) << Describe(named);
  // The last argument turns exceptions off: bad JSON gives a discarded value, which fails the
  // check and prints the output.
  EXPECT_FALSE(nlohmann::json::parse(named.out, nullptr, false).is_discarded()) << named.out;
  EXPECT_TRUE(fs::exists(device.state() / "files" / latin1));
}

TEST(CliUpgrade, OutOfSpaceStopsAtTheFirstRefusedChunk) {
  // The storage limit is 1 MiB, which is four chunks of 256 KiB. Of the eight chunks in the 2 MiB
  // file, the fifth is therefore the first that does not fit.
  SimDevice device({"--storage-bytes", "1048576"});
  TempDir dir;
  const std::string big = SomeBytes(2u << 20, 3);
  WriteFile(dir.path() / "big.bin", big);
  ChildResult result = RunCliOn(device, {"upgrade", (dir.path() / "big.bin").string(),
                                         "--chunk-size", "256KiB"});
  EXPECT_EQ(result.exit_code, 3) << Describe(result);
  EXPECT_NE(result.err.find("OUTOF_SPACE"), std::string::npos) << result.err;
  // The space after the digit keeps a number such as 50 from matching.
  EXPECT_NE(result.err.find("chunk 5 "), std::string::npos) << result.err;
  // What the device holds is the acknowledged prefix, no more.
  const std::string stored = ReadFile(device.state() / "files" / "big.bin");
  EXPECT_EQ(stored, big.substr(0, 1u << 20));
}

TEST(CliUpgrade, ShaErrorIsAFailureExitAndWritesNothing) {
  SimDevice device;
  // Sent through call, so the digest in the request is the one given here and not one worked out
  // from a file. Its 44 characters are the base64 length of a 32-byte SHA-256, so the length is
  // right and only the value disagrees with the content.
  const nlohmann::json request = {{"filename", "bad.bin"},
                                  {"binarycontent", "aGVsbG8="},
                                  {"sha256", std::string(43, 'A') + "="},
                                  {"fileop", "NEW"},
                                  {"modelresource", false}};
  ChildResult result = RunCliOn(device, {"call", "upgrade", "-d", request.dump()});
  EXPECT_EQ(result.exit_code, 3) << Describe(result);
  // The response is still printed on stdout, although its code turns the exit status into a
  // failure.
  EXPECT_EQ(nlohmann::json::parse(result.out)["code"], "SHA_ERROR");
  EXPECT_FALSE(fs::exists(device.state() / "files" / "bad.bin"));

  ChildResult missing = RunCliOn(device, {"upgrade", "/nonexistent/fw.bin"});
  EXPECT_EQ(missing.exit_code, 1) << Describe(missing);
}

}  // namespace
}  // namespace tessadon_test
